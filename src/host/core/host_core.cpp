/*
 * Builds the shared core and answers small questions about it. The store overload builds on the
 * plain one, then moves the loaded state in. Presence and the default-terminal check both measure
 * age through core.clock and treat a stamp from the future as age 0.
 */
#include "host/core/host_core.h"

#include "host/records/default_terminal.h"
#include "host/records/host_helpers.h"
#include "host/runtime/rt_helpers.h"

namespace pellora::host {

std::shared_ptr<HostCore> host_core_new(std::shared_ptr<DesktopLink> desktop_link) {
  auto core = std::make_shared<HostCore>();
  core->desktop_link = desktop_link ? std::move(desktop_link) : std::make_shared<NoAppDesktopLink>();
  core->clock = state::clock_unix_ms;
  core->monotonic_now = [] { return std::chrono::steady_clock::now(); };
  core->default_terminal_probe = default_terminal_is_registered;
  return core;
}

std::shared_ptr<HostCore> host_core_new(state::StateStore store, std::shared_ptr<DesktopLink> desktop_link) {
  auto core = host_core_new(std::move(desktop_link));
  core->desktop_state.store = std::move(store);
  // Read from the core's store, because the parameter has been moved from by now.
  core->desktop_state.project_order = core->desktop_state.store.state.project_order;
  return core;
}

std::optional<std::pair<std::string, std::shared_ptr<DesktopLink>>> clone_if_accepted(
    HostCore& core, const std::string& label) {
  if (!core.desktop_link || !core.desktop_link->has_window(label)) return std::nullopt;
  // The copied pointer keeps the link alive for the caller, but the window itself may close after
  // the check.
  return std::make_pair(label, core.desktop_link);
}

std::set<std::string> remote_clients_presence(HostCore& core) {
  NamedGuard guard(core.remote_clients_lock);
  const std::int64_t now = core.clock();
  std::set<std::string> present;
  for (const auto& [client_id, client] : core.remote_clients.by_client_id) {
    if (!client.device_id) continue;
    // A message stamped after now counts as just received.
    const std::int64_t age = now > client.last_message_ms ? now - client.last_message_ms : 0;
    // Several connections of one device give one entry; an age of exactly 120000 ms still counts.
    if (age <= kPresenceWindowMs) present.insert(*client.device_id);
  }
  return present;
}

bool default_terminal_cached(HostCore& core) {
  {
    NamedGuard guard(core.default_terminal_cache_lock);
    const auto& answer = core.default_terminal_cache.answer;
    if (answer) {
      const std::int64_t now = core.clock();
      const std::int64_t age = now > answer->second ? now - answer->second : 0;
      // An answer 4999 ms old is reused, one 5000 ms old is not.
      if (age < kDefaultTerminalCacheMs) return answer->first;
    }
  }
  // Probed with the lock released, so callers at the same moment may each probe; the last to store
  // wins.
  const bool registered = core.default_terminal_probe();
  NamedGuard guard(core.default_terminal_cache_lock);
  core.default_terminal_cache.answer = std::make_pair(registered, core.clock());
  return registered;
}

}  // namespace pellora::host
