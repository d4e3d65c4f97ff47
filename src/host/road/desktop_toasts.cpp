/*
 * Shows toasts through the desktop's notification server and remembers the id it gave each
 * session's last one. toast_show_completion looks up the session bus and leaves the call to a
 * detached background task, which reads the old id, sends the toast and stores the new id. The id
 * map is shared by those tasks and toast_last_id, so each access takes its mutex.
 */
#include "host/road/desktop_toasts.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/records/host_helpers.h"
#include "host/runtime/host_rt.h"
#include "platform/desktop_notifications.h"

namespace pellora::host {

namespace {

constexpr int kNotifyTimeoutMs = 5000;

// Session id -> the server's id of its last toast.
struct ToastIds {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> by_session;
};

ToastIds& toast_ids() {
  static ToastIds ids;
  return ids;
}

void debug_completion(const std::string& message) {
  if (state::sync_debug_enabled()) state::debug_log("completion", message);
}

}  // namespace

std::optional<std::uint32_t> toast_last_id(const std::string& session_id) {
  auto& ids = toast_ids();
  std::lock_guard lock(ids.mutex);
  auto found = ids.by_session.find(session_id);
  if (found == ids.by_session.end()) return std::nullopt;
  return found->second;
}

void toast_show_completion(const std::string& /*notice_id*/, const std::string& session_id,
                           const std::string& /*project_id*/, const std::string& heading,
                           const std::string& line) {
  const auto address = session_bus_address();
  if (!address) {
    debug_completion(fmt::format("toast: {}", heading + " / " + line));
    return;
  }
  // The task outlives this call, so it captures copies, not references.
  state::rt_spawn_blocking([address = *address, session_id, heading, line] {
    platform::DesktopNotification toast;
    toast.app_name = "Pellora";
    toast.summary = heading;
    toast.body = line;
    toast.desktop_entry = "com.pellora.desktop";
    // An id of 0 asks the server for a new notification.
    toast.replaces_id = toast_last_id(session_id).value_or(0);
    auto shown = platform::desktop_notify(address, toast, kNotifyTimeoutMs);
    if (!shown) {
      debug_completion(fmt::format("toast: {}", shown.error()));
      return;
    }
    // Locked only to store the id, after the server call, so a slow server blocks no other user of
    // the map.
    auto& ids = toast_ids();
    std::lock_guard lock(ids.mutex);
    ids.by_session[session_id] = *shown;
  }).detach();
}

}  // namespace pellora::host
