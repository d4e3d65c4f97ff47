/*
 * Keeps one shared keeper client in the core, reusing it while it is alive and otherwise
 * connecting to a keeper or starting one. The pty client lock is held for the whole of that work,
 * so callers arriving together wait and then find the stored client. A status query only tries the
 * lock and gives up at once. The hand-over action is process-wide, with its own mutex.
 */
#include "host/sessions/keeper_link_registry.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "host/consoles/keeper_link.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "keeper/host_files.h"
#include "platform/process.h"

namespace pellora::sessions {

namespace {
constexpr std::string_view kTag = "pty";
constexpr auto kRetireWait = std::chrono::seconds(3);

std::mutex& handoff_action_mutex() {
  static std::mutex mutex;
  return mutex;
}

KeeperHandoffAction& handoff_action_slot() {
  static KeeperHandoffAction action;
  return action;
}

// Returns a copy, so the action runs with the mutex released and can itself set another action
// without a deadlock.
KeeperHandoffAction handoff_action() {
  std::lock_guard lock(handoff_action_mutex());
  return handoff_action_slot();
}
}  // namespace

void keeper_link_handoff_action_set(KeeperHandoffAction action) {
  std::lock_guard lock(handoff_action_mutex());
  handoff_action_slot() = std::move(action);
}

std::shared_ptr<KeeperClient> keeper_link_get(host::HostCore& core) {
  std::lock_guard lock(core.pty_client_lock);
  if (core.pty_client && core.pty_client->alive()) {
    if (!pty_client_keeper_is_idle_stale(*core.pty_client)) return core.pty_client;
    if (core.shutting_down.load()) return nullptr;
    state::debug_log_echo(kTag, fmt::format("retiring the idle host from an earlier build ({})",
                                            core.pty_client->link().host_exe));
    // The old keeper gets up to three seconds to exit before a new connection is tried. A timeout
    // is not treated as a failure.
    const auto pid = pty_client_shutdown_keeper(*core.pty_client);
    (void)platform::process_wait_exit(static_cast<pid_t>(pid), kRetireWait);
    core.pty_client.reset();
  }
  // Checked again because retiring a keeper can take seconds, during which a shutdown may begin.
  if (core.shutting_down.load()) return nullptr;
  auto client = pty_client_connect_or_start();
  if (!client) {
    state::debug_log_echo(
        kTag, fmt::format("no terminal keeper ({}); sessions open in the app", client.error()));
    return nullptr;
  }
  // Registration comes before the client is stored, so its callback is in place by the time other
  // callers can get it.
  keeper_link_register(core, *client);
  core.pty_client = *client;
  return std::move(*client);
}

void keeper_link_register(host::HostCore& core, const std::shared_ptr<KeeperClient>& client) {
  // The core owns the client and the client keeps the callback, so a strong pointer here would
  // form a cycle.
  std::weak_ptr<host::HostCore> weak = core.weak_from_this();
  client->set_core(weak);
  // The action is looked up when the keeper asks, so a host that sets it late still hands over.
  client->set_handoff_callback([weak] {
    auto held = weak.lock();
    if (!held) return;
    if (auto action = handoff_action()) action(held);
  });
  keeper::host_files_prune_stale(std::filesystem::path(client->link().host_exe));
}

std::optional<std::pair<std::uint32_t, std::size_t>> pty_client_status(host::HostCore& core) {
  std::unique_lock lock(core.pty_client_lock, std::try_to_lock);
  if (!lock.owns_lock() || !core.pty_client || !core.pty_client->alive()) return std::nullopt;
  return std::make_pair(core.pty_client->link().host_pid, core.pty_client->route_count());
}

}  // namespace pellora::sessions
