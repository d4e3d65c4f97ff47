#pragma once
// The background host's life around its core: the services other parts plug in (slots), the
// desktop-operations thread, the resume bookkeeping, the pinned project, the watch threads, the
// planned exits and the shutdown.
//
// Every planned exit (stop, takeover, hand-over) first sets the core's shutting-down flag, so no
// keeper is connected or started from then on, and ends by raising the end signal. The shutdown
// takes "pty client", "desktop state" and "remote clients" one at a time, never two at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/sessions/channel.h"
#include "host/state/host_core.h"
#include "platform/expected.h"

namespace pellora::state {

// ---- slots ----

// What other parts of the host plug into its start and its life. Every slot starts empty, and an
// empty slot does nothing. Set them before host_main runs.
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
  // Windows: shows a window for the project, or assigns one without showing it.
  std::function<Status<>(const std::shared_ptr<host::HostCore>&, const std::string& project_id)>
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

// ---- desktop operations ----

using DesktopJob = std::function<void()>;

// The body of "desktop-ops": runs the jobs one at a time in arrival order until the queue closes
// (every sending end gone), then drops its core reference.
void job_runner_thread(sessions::Receiver<DesktopJob> jobs, std::shared_ptr<host::HostCore> core);

// Makes the queue and starts "desktop-ops" on it; the sending end.
sessions::Sender<DesktopJob> desktop_ops_start(std::shared_ptr<host::HostCore> core);

// ---- resume bookkeeping ----

inline constexpr auto kResumeDeadline = std::chrono::seconds(60);

// Replaces the content of `set` with the ids of `ids`.
void hosted_replace_id_set(std::set<std::string>& set, const std::vector<std::string>& ids);

// Replaces the resume batch with `ids` (under "resume batch").
void resume_batch_replace(host::HostCore& core, std::vector<std::string> ids);

// The pending ids sorted, or none when the batch is empty; the batch keeps them.
std::optional<std::vector<std::string>> resume_batch_take(host::HostCore& core);

// Removes one id. When it was in the batch: with sync debug on logs "session {} resumed" (sync log)
// and, when the batch became empty, "every restored session has resumed" under "resume".
void resume_batch_done(host::HostCore& core, const std::string& id);

// What the deadline does once its 60 s are over: when the core still exists, clears the batch and,
// when it held ids, logs "{} restored session(s) had no pane replay them within 60s (not mounted)".
void resume_deadline_expire(const std::weak_ptr<host::HostCore>& core);

// Starts "resume-deadline": 60 s, then resume_deadline_expire.
void resume_deadline_start(std::weak_ptr<host::HostCore> core);

// ---- the pinned project and the start-up windows ----

// Sets the pinned project under "desktop state"; a change is logged under "headless".
void state_pin_project(host::HostCore& core, const std::string& project_id);

// Shows a window for `project_id` and assigns windows, without showing them, to every project of
// `project_ids` after its first entry. A failure of the first logs under "openwin" "no window at
// startup, continuing without one: {}".
void open_startup_windows(const std::shared_ptr<host::HostCore>& core, const std::string& project_id,
                          const std::vector<std::string>& project_ids);

// ---- watch threads ----

// Starts "lock-watch" (every 2 s with sync debug on: is "desktop state" held for over 2 s, or
// poisoned?) and "main-ping" (every 500 ms with sync debug on: "main tick"), once per process.
// True when this call started them.
bool start_lock_watch(const std::shared_ptr<host::HostCore>& core);

// ---- planned exits and the shutdown ----

// The shutdown, in order: take the keeper client out (a client that is not handing off is sent the
// shutdown that ends every session); stop the overlay node; take the live sessions out and kill
// each (a client that is handing off passes neither the kill nor the close on); take the remote
// clients out; tell the desktop app the host leaves for good; then either, handing off, let the
// keeper link write what is queued and close (up to 1 s), or wait up to 3 s for the keeper that was
// sent the shutdown and remove stale keeper copies. Can run again; a later run finds nothing left.
void host_shutdown(const std::shared_ptr<host::HostCore>& core);

inline constexpr auto kKeeperExitWait = std::chrono::seconds(3);
inline constexpr auto kStopDelay = std::chrono::milliseconds(200);

// The stop request of the desktop app: a thread that waits 200 ms, sets the shutting-down flag,
// runs the shutdown and raises the end signal.
void stop_host_thread(std::shared_ptr<host::HostCore> core);

// The takeover by a host of another login session: logs under "takeover" "a host in another
// session is taking over; ending the sessions", sets the shutting-down flag, runs the shutdown and
// raises the end signal.
void end_sessions_for_takeover(const std::shared_ptr<host::HostCore>& core);

// ---- the keeper's sessions across hosts ----

// At start: makes hosted_hand_over_for_update the hand-over of every keeper link of this process
// (run when the keeper sends prepareHandoff), links to a running keeper and keeps it as the core's
// keeper client. With none running, removes stale keeper copies; another failure logs "could not
// restore sessions: {}" under "pty". Then the resume slot takes the kept sessions back (with no
// slot, a missing keeper is started through keeper_link_get). The failure text of a start that
// cannot go on; none arise here.
Status<> hosted_resume_sessions(const std::shared_ptr<host::HostCore>& core);

// The hand-over to a newer host: the keeper client, when there is one, starts handing off (dropped
// sessions stay at the keeper), is sent every session's current meta and queues handoffReady; logs "handing the sessions over for an
// update" under "pty", tells the desktop app "handoff", sets the shutting-down flag and raises the
// end signal. The shutdown that follows leaves the keeper and its terminals alone.
void hosted_hand_over_for_update(const std::shared_ptr<host::HostCore>& core);

}  // namespace pellora::state
