#pragma once
// What other parts of the host plug into its start and its life (the slots), and the pinned
// project with the windows shown at start, which go through them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/model/channel.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {
class KeeperClient;
}

namespace pellora::state {

// What other parts of the host plug into its start and its life. Every slot starts empty, and an
// empty slot does nothing. The host assembly (host_assembly.h) fills them before host_main runs.
struct HostSlots {
  using CoreStep = std::function<void(const std::shared_ptr<host::HostCore>&)>;

  // Puts the road's hooks (broadcasts, activity, notices) on a fresh core, before any session
  // starts.
  CoreStep road_install;

  // One tick of each periodic thread: "presence" (30 s), "bridges" (2 s), "vp-watch" (500 ms),
  // "act-watch" (250 ms), "theme-watch" (500 ms), "notice-watch" (2 s).
  CoreStep presence_sweep;
  CoreStep bridge_reload;
  CoreStep viewport_sweep;
  CoreStep activity_sweep;
  CoreStep watch_system_theme;
  CoreStep notices_flush_outbox;

  // Keep-awake with the stored keepDeviceAwake and keepScreenOn.
  std::function<void(bool keep_device_awake, bool keep_screen_on)> keep_awake_start;
  // The push sender, started on the host runtime once the core exists.
  CoreStep push_sender_start;
  // The lock-watch threads, once per process (sync debug turned on).
  CoreStep start_lock_watch;
  // The notification app id, and the weak core for notification clicks.
  std::function<Status<>()> toast_register_app_id;
  std::function<void(std::weak_ptr<host::HostCore>)> toast_reset_activation;
  // The device listener and the gate, run once on the blocking pool.
  CoreStep gate_start_blocking;
  // The thread "connectivity".
  CoreStep connectivity_task_start;
  // Stops the overlay node (during the shutdown).
  CoreStep overlay_stop;
  // The default-terminal handoff thread.
  CoreStep handoff_thread_spawn;
  // The session-end listener.
  CoreStep session_end_listener_start;
  // Makes the logon start, when present, start the background host.
  std::function<void()> boot_run_value_set;
  // Removes leftovers of an earlier update and starts the periodic update check.
  std::function<void()> spawn_stale_cleanup;
  // The UI socket server, given the sending end of the desktop-operations queue.
  std::function<void(const std::shared_ptr<host::HostCore>&,
                     sessions::Sender<std::function<void()>>)>
      ui_server_start;
  // Windows: shows a window for the project (focused when asked), or assigns one without showing
  // it.
  std::function<Status<>(const std::shared_ptr<host::HostCore>&, const std::string& project_id,
                         bool focus)>
      ensure_project_window;
  std::function<Status<>(const std::shared_ptr<host::HostCore>&, const std::string& project_id)>
      ensure_project_window_quiet;
  // Starts the desktop app, focused on a session when one is given (`launch_desktop_client` in
  // the running host).
  std::function<void(const std::optional<std::string>& focus_session)> launch_desktop_client;
  // The resume once the keeper link is made (with the linked client; none when no keeper ran): the
  // kept sessions back, the start-up project, the meta sync. Empty: a missing keeper is started.
  std::function<void(const std::shared_ptr<host::HostCore>&,
                     const std::shared_ptr<sessions::KeeperClient>&)>
      resume_kept_sessions;
  // Stores every session's current meta with the keeper (before a hand-over).
  std::function<void(const std::shared_ptr<host::HostCore>&, sessions::KeeperClient&)> sync_meta;
};

// The process-wide slots.
HostSlots& host_slots();

// ---- the pinned project and the start-up windows ----

// Sets the pinned project under "desktop state"; a change is logged under "headless".
void state_pin_project(host::HostCore& core, const std::string& project_id);

// Shows a window for `project_id` and assigns windows, without showing them, to every project of
// `project_ids` after its first entry. A failure of the first logs under "openwin" "no window at
// startup, continuing without one: {}".
void open_startup_windows(const std::shared_ptr<host::HostCore>& core, const std::string& project_id,
                          const std::vector<std::string>& project_ids);

}  // namespace pellora::state
