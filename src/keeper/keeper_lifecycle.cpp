#include "keeper/keeper_lifecycle.h"

namespace pellora::keeper {

void keeper_after_disconnect(KeeperState& state, std::uint64_t generation, std::uint32_t pid) {
  (void)pid;
  std::lock_guard lock(state.lock);
  // A client that a newer one replaced leaves nothing behind to forget.
  if (!state.app || state.app->generation != generation) return;
  state.app.reset();
  for (auto& [id, session] : state.sessions) session->attached = false;
}

void keeper_refresh_app(const std::shared_ptr<KeeperState>& state, OutgoingQueue& queue,
                        const wire::KeeperFrame& frame) {
  (void)state;
  (void)queue;
  (void)frame;
}

void lifecycle_attach(AppLifecycle& lifecycle, std::string exe, std::vector<std::string> relaunch) {
  lifecycle.handoff = false;
  lifecycle.exe = std::move(exe);
  lifecycle.relaunch = std::move(relaunch);
}

}  // namespace pellora::keeper
