#include "host/lifecycle/host_lifecycle.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_link.h"
#include "host/sessions/keeper_link_registry.h"
#include "common/debug_log.h"
#include "keeper/host_files.h"
#include "platform/end_signal.h"
#include "platform/process.h"

namespace pellora::state {

namespace {

using namespace std::chrono_literals;
using host::HostCore;
using host::NamedGuard;

constexpr auto kLockWatchPeriod = 2s;
constexpr auto kLockWatchDeadline = 2s;
constexpr auto kLockWatchRetry = 50ms;
constexpr auto kMainPingPeriod = 500ms;
// How long a host that hands over waits for its last keeper messages to be written.
constexpr auto kHandOffFlushWait = 1s;

std::shared_ptr<sessions::KeeperClient> current_keeper_client(HostCore& core) {
  NamedGuard guard(core.pty_client_lock);
  return core.pty_client;
}

}  // namespace

// ---- watch threads ----

bool start_lock_watch(const std::shared_ptr<HostCore>& core) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return false;
  std::thread([core] {
    debug_set_thread_label("lock-watch");
    for (;;) {
      std::this_thread::sleep_for(kLockWatchPeriod);
      if (!sync_debug_enabled()) continue;
      if (core->desktop_state_lock.poisoned()) {
        debug_log("watchdog",
                  fmt::format("state lock POISONED - a thread panicked while holding it; open "
                              "inner scopes: [{}]",
                              debug_open_scopes()));
        continue;
      }
      const auto deadline = std::chrono::steady_clock::now() + kLockWatchDeadline;
      for (;;) {
        if (core->desktop_state_lock.try_lock()) {
          core->desktop_state_lock.unlock();
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          debug_log("watchdog",
                    fmt::format("state lock held for over 2s (a thread is stuck holding it); open "
                                "inner scopes: [{}]",
                                debug_open_scopes()));
          break;
        }
        std::this_thread::sleep_for(kLockWatchRetry);
      }
    }
  }).detach();
  std::thread([] {
    debug_set_thread_label("main-ping");
    for (;;) {
      std::this_thread::sleep_for(kMainPingPeriod);
      if (!sync_debug_enabled()) continue;
      // The host has no main loop of its own: the job runs at once.
      if (sync_debug_enabled()) debug_log("main", "main tick");
    }
  }).detach();
  return true;
}

// ---- planned exits and the shutdown ----

void host_shutdown(const std::shared_ptr<HostCore>& core) {
  // 1. The keeper client.
  std::shared_ptr<sessions::KeeperClient> client;
  {
    NamedGuard guard(core->pty_client_lock);
    client = std::move(core->pty_client);
    core->pty_client.reset();
  }
  // A client that is handing off leaves the keeper and its terminals to the next host.
  const bool handing_off = client && client->handing_off();
  std::optional<pid_t> keeper_pid;
  if (client && !handing_off && client->alive()) {
    keeper_pid = static_cast<pid_t>(sessions::pty_client_shutdown_keeper(*client));
  }
  // 2. The overlay node.
  if (const auto& stop = host_slots().overlay_stop) stop(core);
  // 3. The live sessions.
  std::map<std::string, sessions::LiveSession> live;
  {
    NamedGuard guard(core->desktop_state_lock);
    live.swap(core->desktop_state.sessions);
    core->desktop_state.session_order.clear();
  }
  for (auto& [id, session] : live) {
    if (session.killer) (void)session.killer->kill();
  }
  live.clear();
  // 4. The remote clients.
  host::RemoteClients remote;
  {
    NamedGuard guard(core->remote_clients_lock);
    std::swap(remote, core->remote_clients);
  }
  // A close request ends each connection once what is queued has gone out.
  for (auto& [id, client] : remote.by_client_id) {
    if (client.close) client.close();
  }
  remote.by_client_id.clear();
  // 5. The desktop app.
  if (core->desktop_link) (void)core->desktop_link->leave_exit();
  // 6. The keeper and its copies.
  if (handing_off) {
    // The keeper keeps the terminals. What is queued for it (the handoffReady) is written before the
    // link closes; the process must not end before that.
    (void)client->flush_and_close(kHandOffFlushWait);
    return;
  }
  if (keeper_pid) (void)platform::process_wait_exit(*keeper_pid, kKeeperExitWait);
  client.reset();
  keeper::host_files_prune_stale(std::nullopt);
}

void stop_host_thread(std::shared_ptr<HostCore> core) {
  std::thread([core = std::move(core)] {
    std::this_thread::sleep_for(kStopDelay);
    core->shutting_down.store(true);
    host_shutdown(core);
    platform::host_signal_raise();
  }).detach();
}

void end_sessions_for_takeover(const std::shared_ptr<HostCore>& core) {
  debug_log_echo("takeover", "a host in another session is taking over; ending the sessions");
  core->shutting_down.store(true);
  host_shutdown(core);
  platform::host_signal_raise();
}

// ---- the keeper's sessions across hosts ----

Status<> hosted_resume_sessions(const std::shared_ptr<HostCore>& core) {
  // Every keeper link of this host, made now or later, hands the sessions over when the keeper asks.
  sessions::keeper_link_handoff_action_set(
      [](const std::shared_ptr<HostCore>& held) { hosted_hand_over_for_update(held); });
  const auto& resume = host_slots().resume_kept_sessions;
  std::shared_ptr<sessions::KeeperClient> linked;
  auto client = sessions::pty_client_connect();
  if (!client) {
    if (client.error().kind == sessions::ConnectErrorKind::NotRunning) {
      keeper::host_files_prune_stale(std::nullopt);
      if (!resume) (void)sessions::keeper_link_get(*core);
    } else {
      debug_log_echo("pty", fmt::format("could not restore sessions: {}", client.error().text()));
    }
  } else {
    linked = *client;
    sessions::keeper_link_register(*core, linked);
    NamedGuard guard(core->pty_client_lock);
    core->pty_client = linked;
  }
  if (resume) resume(core, linked);
  return Ok{};
}

void hosted_hand_over_for_update(const std::shared_ptr<HostCore>& core) {
  if (auto client = current_keeper_client(*core)) {
    // Set before anything else: a shutdown that starts meanwhile must leave the keeper alone, and
    // from now on dropping a session neither kills nor closes it at the keeper.
    client->begin_handing_off();
    // The next host resumes from these texts.
    if (const auto& sync = host_slots().sync_meta) sync(core, *client);
    sessions::pty_client_send(*client, wire::Control{wire::Control::HandoffReady{}});
  }
  debug_log_echo("pty", "handing the sessions over for an update");
  if (core->desktop_link) (void)core->desktop_link->leave_handoff();
  core->shutting_down.store(true);
  platform::host_signal_raise();
}

}  // namespace pellora::state
