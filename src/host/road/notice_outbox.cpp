/*
 * Keeps completion notices in a map by device and session until the device has a connection to
 * take them. Queuing stores an entry without a sent time, flushing stamps that time and sends, and
 * withdrawing erases entries whether sent or not. The outbox map is touched only under its own
 * lock, while the desktop input stamp is a separate value read and written without it.
 */
#include "host/road/notice_outbox.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/named_lock.h"
#include "host/remote/remote_clients.h"

namespace pellora::host {

namespace {

constexpr std::int64_t kDesktopInputWindowMaxMs = 60000;

remote::SessionCompleted message_of(const QueuedNotice& q) {
  return remote::SessionCompleted{q.notice_id,  q.session_id,  q.project_id, q.title,
                                  q.started_at, q.finished_at, q.body};
}

}  // namespace

std::vector<std::string> paired_device_ids(const DesktopState& desktop) {
  std::vector<std::string> ids;
  for (const auto& device : desktop.store.state.devices) ids.push_back(device.entry.id);
  return ids;
}

std::size_t notices_queue_completion(HostCore& core, const std::vector<std::string>& devices,
                                     const CompletionNotice& notice) {
  const std::int64_t now = core.clock();
  NamedGuard guard(core.notice_outbox_lock);
  for (const auto& device : devices) {
    // Overwriting the whole entry also clears the sent time, so a newer notice goes out even when
    // the one it replaces was already delivered.
    core.notice_outbox.by_device[device][notice.session_id] =
        QueuedNotice{notice.notice_id,  notice.session_id,  notice.project_id, notice.title,
                     notice.started_at, notice.finished_at, notice.body,       now,
                     std::nullopt};
  }
  return devices.size();
}

std::size_t notices_flush_outbox(HostCore& core, bool send_new) {
  if (!send_new) return 0;
  // Device id -> its authenticated connections.
  std::map<std::string, std::vector<std::string>> clients;
  {
    // The connections are copied under their own lock, which is released before the outbox lock is
    // taken, so the two are not held together here.
    NamedGuard guard(core.remote_clients_lock);
    for (const auto& [client_id, entry] : core.remote_clients.by_client_id) {
      if (entry.device_id) clients[*entry.device_id].push_back(client_id);
    }
  }
  std::vector<std::pair<std::string, remote::ServerMessage>> sends;
  {
    const std::int64_t now = core.clock();
    NamedGuard guard(core.notice_outbox_lock);
    for (auto& [device, sessions] : core.notice_outbox.by_device) {
      auto connected = clients.find(device);
      // Skipping before the stamp is set leaves the notice unsent, so a later flush picks it up
      // once the device connects.
      if (connected == clients.end()) continue;
      for (auto& [session_id, queued] : sessions) {
        if (queued.sent_ms) continue;
        // Stamped under the lock and before the actual send, so a second flush running alongside
        // cannot pick the same notice. Two connections and three unsent notices give six messages.
        queued.sent_ms = now;
        for (const auto& client_id : connected->second) {
          sends.emplace_back(client_id, message_of(queued));
        }
      }
    }
  }
  for (const auto& [client_id, message] : sends) {
    remote::send_to_remote_client(core, client_id, message);
  }
  return sends.size();
}

std::size_t notices_withdraw_queued(HostCore& core, bool terminal) {
  std::size_t withdrawn = 0;
  {
    NamedGuard guard(core.notice_outbox_lock);
    for (auto& [device, sessions] : core.notice_outbox.by_device) {
      for (auto it = sessions.begin(); it != sessions.end();) {
        // A notice with a body is a program's notification, one without is a completed run, so
        // this comparison selects the kind to drop.
        if (it->second.body.has_value() == terminal) {
          it = sessions.erase(it);
          ++withdrawn;
        } else {
          ++it;
        }
      }
    }
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("notices", fmt::format("mobile notices off: withdrawing {} queued notices terminal={}",
                                            withdrawn, terminal));
  }
  return withdrawn;
}

void desktop_input_stamp(HostCore& core) { core.desktop_input_stamp.store(core.clock()); }

bool desktop_input_recent(HostCore& core, std::uint64_t window_ms) {
  const std::int64_t stamp = core.desktop_input_stamp.load();
  if (stamp == 0) return false;
  // The cap is applied while the value is still unsigned, so a huge window becomes 60000 instead
  // of turning negative in the cast.
  const auto window = static_cast<std::int64_t>(
      std::min<std::uint64_t>(window_ms, static_cast<std::uint64_t>(kDesktopInputWindowMaxMs)));
  const std::int64_t now = core.clock();
  if (stamp - now > window) {
    // A stamp from a clock that has since gone back: count the input as now.
    core.desktop_input_stamp.store(now);
    return true;
  }
  // A stamp slightly ahead of the clock counts as recent. The limit is exclusive: with a window of
  // 5000, an age of 4999 is recent and 5000 is not.
  return now < stamp || now - stamp < window;
}

}  // namespace pellora::host
