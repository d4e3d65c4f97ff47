#pragma once
// The keeper's bookkeeping around its attached client's comings and goings: what happens when the
// client leaves, what side connections may ask, and the periodic supervision.

#include <cstdint>
#include <memory>

#include "keeper/keeper_state.h"
#include "wire/keeper_frame.h"

namespace pellora::keeper {

// The attached client of `generation` has gone: forget it, so its sessions' output is only kept.
void keeper_after_disconnect(KeeperState& state, std::uint64_t generation, std::uint32_t pid);

// A frame on a side ("replace") connection. Handoff and refresh requests are not served by this
// keeper yet, so every frame is ignored.
void keeper_refresh_app(const std::shared_ptr<KeeperState>& state, OutgoingQueue& queue,
                        const wire::KeeperFrame& frame);

// Gives the lifecycle the newly attached client's executable and relaunch list; clears its marks.
void lifecycle_attach(AppLifecycle& lifecycle, std::string exe, std::vector<std::string> relaunch);

}  // namespace pellora::keeper
