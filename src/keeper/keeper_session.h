#pragma once
// A keeper session's life: starting a command in a console, the three threads that move its
// output, exit and input, and ending every session at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "keeper/keeper_state.h"
#include "platform/expected.h"
#include "platform/pty.h"
#include "wire/control.h"

namespace pellora::keeper {

// Adds a session for a started console under `id` and starts its threads. A session already under
// that id is replaced and released at once, without an exit notice.
Status<> keeper_session_create(const std::shared_ptr<KeeperState>& state, const std::string& id,
                               platform::PtyChild child, std::uint16_t cols, std::uint16_t rows,
                               std::string meta);

// Starts the command of a spawn message on its own thread and answers spawned on `queue`.
void keeper_spawn_start(const std::shared_ptr<KeeperState>& state,
                        std::shared_ptr<OutgoingQueue> queue, wire::Control::Spawn spawn);

// Ends every session's process and then the keeper, with exit code 0.
[[noreturn]] void keeper_end_all_and_exit(KeeperState& state, std::string_view reason);

}  // namespace pellora::keeper
