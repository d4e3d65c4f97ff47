/*
 * Starts terminal sessions, follows them to their end, and connects desktop windows to them.
 * Creation resolves a project and a shell profile, launches the process, starts its output road
 * and then a detached waiter thread; that thread waits for the end, lets the last output settle
 * and calls handle_session_exit, which drops a session that ended with 0 and keeps a failed one
 * with a note in its text. The shared state is core.desktop_state, guarded by desktop_state_lock:
 * methods copy out what they need under it, and broadcasts and window calls follow once it is
 * released. Window and notice work goes through replaceable hooks, fetched with seams_copy.
 */
#include "host/sessions/session_ops.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/records/random_token.h"
#include "host/road/launcher_watch.h"
#include "host/remote/remote_clients.h"
#include "host/sessions/host_folders.h"
#include "host/consoles/hosted_meta.h"
#include "host/sessions/session_history.h"
#include "host/sessions/sessions_create.h"
#include "host/shells/shell_launch.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "common/paths.h"
#include "host/records/record_json.h"
#include "host/road/session_taskbar.h"
#include "host/view/snapshot.h"
#include "host/store/state_file.h"
#include "host/model/live_record.h"
#include "host/road/output_pump.h"
#include "host/road/viewer_input.h"
#include "host/road/viewports.h"
#include "keeper/host_files.h"

namespace pellora::sessions {

namespace fs = std::filesystem;

namespace {

using host::NamedGuard;

// Bound handed to session_text_trim once an exit note has been appended, in bytes: 2 * 1024 *
// 1024.
constexpr std::size_t kExitNoteTrim = 2097152;

std::string now_rfc3339() { return host::format_rfc3339_ms(state::debug_now_unix_ms()); }

// A core with its own monotonic_now is asked first, so viewport claims and grid ownership can run
// on a supplied clock. The steady clock otherwise used does not jump when the wall clock is set.
std::chrono::steady_clock::time_point monotonic(host::HostCore& core) {
  return core.monotonic_now ? core.monotonic_now() : std::chrono::steady_clock::now();
}

// Hooks that do next to nothing, so sessions can be created and closed before real ones are put
// in. Only the folder hook does a lookup: it finds an existing project and gives an error where
// there is none, without making one. The retire hook hands back a default-built RetiredProject,
// and cleanup_session_window goes on only when that carries a label.
SessionOpsSeams default_seams() {
  SessionOpsSeams seams;
  seams.transient_project_for_folder = [](host::DesktopState& ds,
                                          const std::string& folder) -> Expected<state::Project> {
    if (auto found = project_for_folder(ds, folder)) return *found;
    return unexpected(fmt::format("No project holds the folder {}.", folder));
  };
  seams.retire_transient_project = [](host::DesktopState&, const std::string&) {
    return RetiredProject{};
  };
  seams.ensure_project_window_quiet = [](host::HostCore&, const std::string&) -> Status<> {
    return Ok{};
  };
  seams.show_session_in_window = [](host::HostCore&, const std::string&, bool, const std::string&,
                                    const std::string&) {};
  seams.destroy_window = [](host::HostCore&, const std::string&) {};
  seams.present_window = [](host::HostCore&, const std::string&, const std::string&, bool) {};
  seams.notices_recall_session = [](host::HostCore&, const std::string&) {};
  seams.before_host_wait = [](const std::string&, int) {};
  return seams;
}

// A function-local static is built on first use, so the mutex is ready even for a call made while
// other globals are still being set up.
std::mutex& seams_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers get their own copy and run the hooks with seams_mutex released. A hook may therefore
// reach seams_copy again; under the held mutex, which is not recursive, that would deadlock.
SessionOpsSeams seams_copy() {
  std::lock_guard lock(seams_mutex());
  return session_ops_seams();
}

// The host-owned session's end: status or 128 + signal; a failed wait is logged and gives 1.
std::uint32_t host_owned_wait(const std::string& id, const platform::PtyProcess& process) {
  // Waiting on the pidfd rather than the pid number ties the wait to this very process, even if
  // the number is reused. The caller keeps `process` alive for the whole wait, as the descriptor
  // belongs to it.
  const int fd = process.pidfd();
  seams_copy().before_host_wait(id, fd);
  siginfo_t info{};
  int rc;
  // A signal delivered to this thread can interrupt waitid with EINTR; that says nothing about the
  // child, so the wait is begun again. WEXITED also reaps the child, so its status can be
  // collected just once.
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved first, because formatting and logging may overwrite errno.
    const int error = errno;
    state::debug_log_echo("pty", fmt::format("wait for session {} failed: {}", id,
                                             std::strerror(error)));
    return 1;
  }
  // si_status holds the exit code after a normal exit and the signal number otherwise. An exit
  // with 3 gives 3; an end by SIGHUP (1) gives 129 and by SIGKILL (9) gives 137.
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

// Ends a host-owned session's process group: SIGHUP now, SIGKILL once the grace has passed. Both go
// through the killer's pidfd, the group named by the process the killer holds and only while that
// process has not ended: the session's pid number may by then belong to another process (and its
// group to another program).
void host_owned_kill(std::unique_ptr<ConsoleKiller> killer) {
  // A missing killer and a process that has already ended both mean nothing is signalled and no
  // thread is started.
  if (!killer || killer->ended()) return;
  (void)killer->signal_group(SIGHUP);
  // The grace is waited out on a detached thread because take_session calls this while its caller
  // holds "desktop state". The thread owns the killer, so it needs nothing from the session, which
  // may be destroyed in the meantime.
  std::thread([killer = std::move(killer)] {
    const auto deadline = std::chrono::steady_clock::now() + kHostKillGrace;
    while (std::chrono::steady_clock::now() < deadline) {
      // Checked about every 50 ms, so a process that obeys SIGHUP ends the thread early and the
      // SIGKILL below is not sent.
      if (killer->ended()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)killer->kill();
  }).detach();
}

// Takes the session out of the map and the order, with its process ended when asked; the caller
// drops what comes back once it has released "desktop state".
std::optional<LiveSession> take_session(host::DesktopState& ds, const std::string& id, bool kill) {
  // Needs "desktop state" held. An unknown id gives nullopt and changes nothing, which is how
  // callers notice that a session was already taken by someone else.
  auto it = ds.sessions.find(id);
  if (it == ds.sessions.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element. Destroying the session is
  // thereby left to the caller and does not happen inside the map.
  LiveSession live = std::move(it->second);
  ds.sessions.erase(it);
  ds.session_order.erase(std::remove(ds.session_order.begin(), ds.session_order.end(), id),
                         ds.session_order.end());
  if (kill) {
    // A keeper-hosted session gets kill() directly, with no SIGHUP and no grace here. A host-owned
    // one gets the two-step end on a clone of the killer, since the detached thread may outlive
    // the LiveSession that is returned with the original.
    if (live.keeper_hosted) {
      if (live.killer) (void)live.killer->kill();
    } else {
      host_owned_kill(live.killer ? live.killer->clone() : nullptr);
    }
  }
  if (state::sync_debug_enabled()) state::debug_log("session", fmt::format("close id={}", id));
  return live;
}

// Turns the ordered form into plain nlohmann::json, the type the desktop entries return.
nlohmann::json session_json(const state::TerminalSession& record) {
  return state::to_generic(state::to_ordered_json(record));
}


}  // namespace

// Gives the one shared set by reference, built from default_seams on the first call. It takes no
// lock of its own because seams_copy and session_ops_seams_reset already hold seams_mutex when
// they call it; locking here again would deadlock.
SessionOpsSeams& session_ops_seams() {
  static SessionOpsSeams seams = default_seams();
  return seams;
}

void session_ops_seams_reset() {
  std::lock_guard lock(seams_mutex());
  session_ops_seams() = default_seams();
}

// Delays the handling of an end until the session's last output has been taken in, so the exit
// note lands after it. With a known byte count it waits for that count; without one, or without a
// progress object, it watches end_offset until it stops moving. Both waits are bounded, and a
// session that has gone ends them at once. It sleeps and takes desktop_state_lock itself, so call
// it without the lock.
void session_output_settle(host::HostCore& core, const std::string& id,
                           std::optional<std::uint64_t> output_before) {
  if (output_before) {
    constexpr auto kRoadWait = std::chrono::seconds(10);
    std::shared_ptr<OutputProgress> progress;
    {
      NamedGuard guard(core.desktop_state_lock);
      auto it = core.desktop_state.sessions.find(id);
      if (it == core.desktop_state.sessions.end()) return;
      // The shared pointer is copied out so the wait can run without the lock, and the progress
      // object survives even if the session is closed meanwhile.
      progress = it->second.output_progress;
    }
    if (progress) {
      // After 10 seconds the shortfall is logged and the end is handled all the same, so a stuck
      // road cannot hold a session open for good.
      if (!progress->wait_taken(*output_before, std::chrono::steady_clock::now() + kRoadWait)) {
        state::debug_log_echo(
            "session", fmt::format("the road of {} took {} of the {} bytes before its end in {}s; noting "
                                   "the end",
                                   id, progress->taken(), *output_before, kRoadWait.count()));
      }
      return;
    }
  }
  // Quiet is judged by two equal readings 25 ms apart. Offsets of 100, 180, 180 return on the
  // third reading, after about 50 ms; output that keeps flowing is given up on after 500 ms.
  constexpr auto kStep = std::chrono::milliseconds(25);
  constexpr auto kExitOutputWait = std::chrono::milliseconds(500);
  const auto deadline = std::chrono::steady_clock::now() + kExitOutputWait;
  std::optional<std::uint64_t> last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::uint64_t now_offset = 0;
    {
      NamedGuard guard(core.desktop_state_lock);
      auto it = core.desktop_state.sessions.find(id);
      if (it == core.desktop_state.sessions.end()) return;
      now_offset = it->second.end_offset;
    }
    // On the first pass `last` is empty and compares unequal to any offset, so at least two
    // readings are needed, even for a session with no output.
    if (last == now_offset) return;
    last = now_offset;
    std::this_thread::sleep_for(kStep);
  }
}

// Forces a requested size into 2 to 1600 columns and 1 to 500 rows: 0x0 becomes 2x1 and 2000x600
// becomes 1600x500. `given` records that a size was asked for, and sessions_create copies it to
// grid_locked. With no request the default-built grid is returned.
SessionGrid session_grid_for(const SizeRequest& size) {
  if (!size) return SessionGrid{};
  SessionGrid grid;
  grid.cols = std::clamp<std::uint16_t>(size->first, 2, 1600);
  grid.rows = size->second == 0 ? std::uint16_t{1} : std::min<std::uint16_t>(size->second, 500);
  grid.given = true;
  return grid;
}

// ---- creation ----

Expected<ShellProfile> resolve_shell_profile(host::DesktopState& ds,
                                             const std::optional<std::string>& shell_id) {
  // Reads settings and shells from `ds`, so callers hold "desktop state". No id means the default
  // from the settings. An id that matches no profile is not an error, as the fallback below then
  // picks another shell.
  const std::string wanted = shell_id ? *shell_id : ds.store.state.settings.default_shell_id;
  const auto profiles = host::shells_collect(ds);
  const ShellProfile* chosen = nullptr;
  for (const auto& p : profiles) {
    if (p.id == wanted) {
      chosen = &p;
      break;
    }
  }
  // The fallback takes the first profile that is not a launcher, so an unknown id never starts a
  // launcher by accident. "No supported shell" therefore means that neither the wanted profile nor
  // any plain shell was collected.
  if (!chosen) {
    for (const auto& p : profiles) {
      if (!p.launcher) {
        chosen = &p;
        break;
      }
    }
  }
  if (!chosen) return unexpected("No supported shell was found.");
  if (chosen->launcher) {
    // A launcher runs on top of a plain shell, so it is usable only if a non-launcher profile with
    // that shell's id was collected too.
    const bool detected = std::any_of(profiles.begin(), profiles.end(), [&](const ShellProfile& p) {
      return !p.launcher && p.id == chosen->launcher->shell_id;
    });
    if (!detected) return unexpected(shell_unavailable_message(chosen->name));
  }
  // Returned as a copy, since `chosen` points into the local `profiles`.
  return *chosen;
}

// Picks the best holder of a folder by the pair (persistent, key length): a saved project beats
// any other, then the longer key wins, and on a tie the later one in the list. If path_key leaves
// paths as they are, saved /w and /w/app rank (true, 2) and (true, 6) for /w/app/src, so /w/app is
// chosen.
std::optional<state::Project> project_for_folder(const host::DesktopState& ds,
                                                 const std::string& path) {
  std::optional<state::Project> result;
  std::pair<bool, std::size_t> best{false, 0};
  for (auto& project : host::list_projects_ordered(ds)) {
    // A saved project also holds its subfolders; any other only its own folder.
    if (!state::path_is_under_key(project.path, path, project.persistent)) continue;
    // Worked out before the project is moved into `result`, because it reads project.path.
    const std::pair<bool, std::size_t> rank{project.persistent, state::path_key(project.path).size()};
    if (!result || rank >= best) {
      best = rank;
      result = std::move(project);
    }
  }
  return result;
}

// Takes the lock itself for the session scan and releases it before touching the disk, so a slow
// file system does not hold up "desktop state". Call it without the lock.
Status<> project_folder_check(host::HostCore& core, const state::Project& project) {
  {
    NamedGuard guard(core.desktop_state_lock);
    for (const auto& [id, live] : core.desktop_state.sessions) {
      // A running session in the project is enough to allow another one, with no look at the
      // folder. Exited sessions that are still listed do not count.
      if (live.session.project_id == project.id && live.session.status == "running") return Ok{};
    }
  }
  std::error_code ec;
  // The error_code form does not throw; a folder that cannot be examined gives false and so counts
  // as missing.
  const bool missing = project.path_missing || !fs::is_directory(project.path, ec);
  if (!missing) return Ok{};
  core.road.broadcast_desktop_state(core);
  return unexpected(
      "This project's folder no longer exists. Create it again to open a terminal.");
}

// Builds the record alone: nothing is launched or stored here. The time is split for the formatter
// into seconds and nanoseconds, so 1234567 ms becomes 1234 s and 567000000 ns.
state::TerminalSession session_record_new(const state::Project& project, const ShellProfile& profile,
                                          const std::string& cwd, std::int64_t now_ms) {
  state::TerminalSession record;
  record.id = state::new_uuid_v4();
  record.project_id = project.id;
  record.title = profile.name;
  record.cwd = cwd;
  record.shell_id = profile.id;
  record.status = "running";
  record.created_at =
      host::format_rfc3339(now_ms / 1000, static_cast<std::uint32_t>(now_ms % 1000) * 1000000u);
  return record;
}

// Launches the session and then sets up the rest in order: live fields and list position under the
// lock, output road, exit waiter, project window, broadcast. It takes desktop_state_lock itself,
// so callers resolve project and profile first and release the lock before calling.
Expected<state::TerminalSession> sessions_create(host::HostCore& core, const state::Project& project,
                                                 const ShellProfile& profile, const std::string& cwd,
                                                 const SizeRequest& size) {
  const SessionGrid grid = session_grid_for(size);
  const std::int64_t now_ms = core.clock ? core.clock() : state::debug_now_unix_ms();
  state::TerminalSession record = session_record_new(project, profile, cwd, now_ms);

  const ShellCommand launch = shell_launch_command(profile, cwd);
  SessionCommand command;
  command.argv = launch.argv;
  command.cwd = launch.cwd;
  command.env = launch.env;
  // A launcher's marker is believed only with this session's token.
  const std::string launch_token = profile.launcher ? state::random_token(16) : std::string();
  if (profile.launcher) command.env["PELLORA_LAUNCH_TOKEN"] = launch_token;

  // This is the overload that takes a finished record and command; it supplies the reader, grid
  // slot and exit source used below.
  auto created = sessions::sessions_create(core, record, command, grid.cols, grid.rows,
                                           hosted_meta_encode(record, project, false, TabPlace{}));
  if (!created) return unexpected(created.error());
  const std::string id = record.id;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    if (auto it = ds.sessions.find(id); it != ds.sessions.end()) {
      LiveSession& live = it->second;
      live.grid_locked = grid.given;
      live.keeper_hosted = created->hosted;
      live.shell_pid = created->pid;
      live.launcher.state = profile.launcher ? stream::LauncherState::Waiting : stream::LauncherState::None;
      // The same token that went into the process's environment is kept here for comparison; it is
      // empty for a profile without a launcher.
      live.launcher.token = launch_token;
      live.launcher_ended = false;
      live.auto_opened = false;
      live.notice_pending = false;
    }
    // Removed before it is appended, so the id stands in the order exactly once, at the end,
    // whether or not it was already listed.
    ds.session_order.erase(std::remove(ds.session_order.begin(), ds.session_order.end(), id),
                           ds.session_order.end());
    ds.session_order.push_back(id);
  }
  auto started = stream::session_output_start(core.shared_from_this(), id, std::move(created->reader),
                                              created->grid_slot);
  // A road that fails to start is only logged. The session stays and the waiter is still started,
  // so its end is noticed either way.
  if (!started) state::debug_log_echo("session", fmt::format("output of {}: {}", id, started.error()));
  session_waiter_start(core, id, std::move(created->exit));

  // Without a window the new session would have no place to be shown, so it is closed again, which
  // ends its process, and the window's error becomes the result.
  if (auto window = seams_copy().ensure_project_window_quiet(core, project.id); !window) {
    sessions_close(core, id);
    return unexpected(window.error());
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("session", fmt::format("created id={} project={} shell={} cwd={} grid={}x{}", id,
                                            project.id, profile.id, cwd, grid.cols, grid.rows));
  }
  core.road.broadcast_desktop_state(core);
  return record;
}

// Project and profile are looked up under one hold of the lock and copied out. The folder check
// comes after the release because it takes the lock itself, and nothing is launched until it has
// passed.
Expected<state::TerminalSession> sessions_create_in_project(host::HostCore& core,
                                                            const std::string& project_id,
                                                            const std::optional<std::string>& shell_id,
                                                            const SizeRequest& size) {
  state::Project project;
  ShellProfile profile;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto found = project_lookup(core.desktop_state, project_id);
    if (!found) return unexpected("Project not found.");
    project = std::move(*found);
    auto resolved = resolve_shell_profile(core.desktop_state, shell_id);
    if (!resolved) return unexpected(resolved.error());
    profile = std::move(*resolved);
  }
  if (auto check = project_folder_check(core, project); !check) return unexpected(check.error());
  return sessions_create(core, project, profile, project.path, size);
}

// Opens a terminal in a folder given by path, with the project chosen by the
// transient_project_for_folder hook. That hook runs with "desktop state" held, so it must not take
// the lock itself.
Expected<state::TerminalSession> sessions_open_at_path(host::HostCore& core, const std::string& path,
                                                       const std::optional<std::string>& shell_id,
                                                       const SizeRequest& size) {
  const std::string expanded = keeper::path_expand_home(path);
  auto folder = host_files_resolve_folder_str(expanded);
  if (!folder) return unexpected(folder.error());
  state::Project project;
  ShellProfile profile;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto chosen = seams_copy().transient_project_for_folder(core.desktop_state, *folder);
    if (!chosen) return unexpected(chosen.error());
    project = std::move(*chosen);
    auto resolved = resolve_shell_profile(core.desktop_state, shell_id);
    if (!resolved) return unexpected(resolved.error());
    profile = std::move(*resolved);
  }
  // The session starts in the resolved folder and not in project.path, as a saved project may hold
  // it as a subfolder: /w/app/src opened under project /w/app starts in /w/app/src.
  return sessions_create(core, project, profile, *folder, size);
}

std::optional<std::string> session_folder_of(host::HostCore& core, const std::string& session_id) {
  NamedGuard guard(core.desktop_state_lock);
  auto it = core.desktop_state.sessions.find(session_id);
  if (it == core.desktop_state.sessions.end()) return std::nullopt;
  return it->second.session.cwd;
}

// ---- exit and close ----

std::string exit_note_text(std::uint32_t code, bool host_alt_screen) {
  std::string note;
  // Leaves the alternate screen first; otherwise the note would be drawn there and vanish with it.
  // The sequence adds 8 bytes to a note that is 42 bytes long for status 1, and
  // handle_session_exit moves end_offset by the full length.
  if (host_alt_screen) note += "\x1b[?1049l";
  note += fmt::format("\r\n\x1b[31mTerminal exited with status {}\x1b[0m\r\n", code);
  return note;
}

// Starts the thread that waits for this session's end. It holds only a weak pointer while waiting,
// so a long-lived terminal does not keep the core alive; if the core has gone by then, the end is
// dropped.
void session_waiter_start(host::HostCore& core, const std::string& session_id, ExitSource exit) {
  std::weak_ptr<host::HostCore> weak = core.shared_from_this();
  std::thread([weak, id = session_id, exit = std::move(exit)]() mutable {
    // The kernel keeps 15 bytes of the name; the log label keeps all of it.
    state::debug_set_thread_label(
        (std::holds_alternative<HandoffExit>(exit) ? "handoff-waiter-" : "waiter-") + id);
    std::optional<SessionEnd> end;
    if (auto* local = std::get_if<LocalExit>(&exit)) {
      // A local process brings no byte count, so session_output_settle falls back to watching the
      // end offset.
      end = SessionEnd{host_owned_wait(id, local->process), std::nullopt};
    } else {
      end = session_end_take(exit);
    }
    // No end could be obtained from the source, so the session is left as it stands and is not
    // marked as exited.
    if (!end) return;
    if (auto core = weak.lock()) {
      // Settling must come first: handle_session_exit appends the note at the current end offset
      // or removes the session, and output still on its way would come too late.
      session_output_settle(*core, id, end->output_before);
      handle_session_exit(*core, id, end->code);
    }
  }).detach();
}

// Brings a session's status, activity and taskbar to their resting values. Call it with "desktop
// state" held; false means the id is unknown. It sends nothing, so the caller broadcasts the
// change.
bool mark_session_exited(host::DesktopState& ds, const std::string& session_id, std::uint32_t code) {
  auto it = ds.sessions.find(session_id);
  if (it == ds.sessions.end()) return false;
  LiveSession& live = it->second;
  live.session.status = "exited";
  live.session.exit_code = code;

  auto& activity = live.activity;
  activity.typed = false;
  activity.output_active = false;
  activity.program_running = false;
  activity.current = state::Activity::Idle;
  // The activity's start time moves only if the published activity really changes; a session that
  // was already idle keeps its older time.
  if (activity.published != state::Activity::Idle) {
    activity.published = state::Activity::Idle;
    activity.since_text = now_rfc3339();
    activity.changed_at = std::chrono::steady_clock::now();
  }
  live.session.activity = activity.published;
  live.session.activity_since = activity.since_text;

  auto& tracker = live.taskbar_tracker;
  // The effective progress is taken before and after the reset, and `since` moves only if the two
  // differ. Clearing a tracker that showed nothing therefore leaves its time alone.
  const state::TaskbarProgress before = host::taskbar_effective(tracker);
  tracker.reported.reset();
  tracker.busy = false;
  tracker.reported_while_busy = false;
  tracker.last_busy_at.reset();
  const state::TaskbarProgress after = host::taskbar_effective(tracker);
  if (!(before == after)) tracker.since = now_rfc3339();
  live.session.taskbar = after;
  live.session.taskbar_since =
      tracker.since.empty() ? std::nullopt : std::optional<std::string>(tracker.since);
  // Cleared here, so a caller that still needs to know whether a notice was pending must read it
  // before this call.
  live.notice_pending = false;
  return true;
}

// Does the state part of a close only, with "desktop state" held by the caller. The project id
// comes back for the follow-up; window cleanup, notices and broadcasts, as done in sessions_close,
// are not part of it.
std::optional<std::string> close_session_state(host::DesktopState& ds, const std::string& session_id,
                                               bool kill) {
  auto taken = take_session(ds, session_id, kill);
  if (!taken) return std::nullopt;
  return taken->session.project_id;
}

// Handles an end in two stages: change the state under the lock while collecting what to send,
// then send with the lock released. If the session was already taken by sessions_close, neither
// branch finds it, so no note, cleanup or broadcast follows.
void handle_session_exit(host::HostCore& core, const std::string& session_id, std::uint32_t code) {
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it != core.desktop_state.sessions.end()) {
      const LiveSession& live = it->second;
      // A launcher's own recorded exit code replaces the process's code, and does so before the
      // test for 0. If the launcher ended with 0 and the shell around it with 1, the session is
      // removed as a normal end.
      if (live.launcher.state != stream::LauncherState::None && live.launcher_ended &&
          live.launcher_exit_code) {
        code = *live.launcher_exit_code;
      }
    }
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("lock", fmt::format("terminal-exit enter session={} code={}", session_id, code));
  }
  state::resume_batch_done(core, session_id);

  std::optional<LiveSession> removed;
  std::optional<std::string> project_id;
  bool marked = false;
  bool notice = false;
  bool taskbar_was_set = false;
  std::string note;
  std::uint64_t note_offset = 0;
  std::vector<std::string> labels;
  host::ActivityChange activity;
  std::optional<std::string> taskbar_since;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    auto it = ds.sessions.find(session_id);
    // Read before mark_session_exited resets the tracker; afterwards it could no longer be told
    // whether progress was showing.
    taskbar_was_set = it != ds.sessions.end() &&
                      host::taskbar_effective(it->second.taskbar_tracker).state !=
                          state::TaskbarState::Clear;
    if (code == 0) {
      // Nothing needs killing, as the process has already ended.
      removed = take_session(ds, session_id, false);
      if (removed) project_id = removed->session.project_id;
    } else if (it != ds.sessions.end()) {
      LiveSession& live = it->second;
      // The order matters: marking clears notice_pending, so it is read first, and the note needs
      // host_alt_screen as it was before being reset.
      notice = live.notice_pending;
      marked = mark_session_exited(ds, session_id, code);
      note = exit_note_text(code, live.host_alt_screen);
      live.host_alt_screen = false;
      // The note's own start, taken before the end moves. With an end of 1000 and a 42-byte note,
      // viewers get the note at 1000 and the new end is 1042.
      note_offset = live.end_offset;
      live.text.append(note);
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      // The sum stops at the largest 64-bit value, since a wrapped offset would send viewers back
      // to the start.
      live.end_offset = max - live.end_offset < note.size() ? max : live.end_offset + note.size();
      // Trimmed after the append, so the note counts towards the bound.
      stream::session_text_trim(live, kExitNoteTrim);
      if (state::sync_debug_enabled()) {
        state::debug_log("journal", fmt::format("exit-note session={} offset={} len={}", session_id,
                                                note_offset, note.size()));
      }
      // The attached windows are listed under the lock and written to after it. Sorting gives the
      // sends a fixed order.
      for (const auto& [label, attached] : ds.windows.attached_sessions) {
        if (attached.count(session_id) != 0) labels.push_back(label);
      }
      std::sort(labels.begin(), labels.end());
      project_id = live.session.project_id;
      activity.activity = live.session.activity;
      activity.since = live.session.activity_since.value_or(now_rfc3339());
      taskbar_since = live.taskbar_tracker.since.empty()
                          ? std::nullopt
                          : std::optional<std::string>(live.taskbar_tracker.since);
    }
  }
  removed.reset();

  if (marked) {
    // Desktop windows and remote clients get the same text and offset, so each can place the note
    // right after the output it already has.
    for (const auto& label : labels) core.desktop_link->send_output(label, session_id, note_offset, note);
    remote::broadcast_session_output(core, session_id, note, note_offset);
  }
  if (code == 0 && project_id) {
    cleanup_session_window(core, *project_id, true);
    core.road.push_project_taskbar(core, *project_id);
  }
  if (marked) {
    core.road.broadcast_session_activity(core, session_id, activity);
    // A cleared taskbar is announced only if progress was showing before the end.
    if (taskbar_was_set) {
      core.road.broadcast_session_taskbar(core, session_id, state::TaskbarProgress{}, taskbar_since);
    }
    if (project_id) core.road.push_project_taskbar(core, *project_id);
  }
  if (removed) state::debug_journal_remove(session_id);
  if (marked || project_id) core.road.broadcast_desktop_state(core);
  if (marked && notice) seams_copy().notices_recall_session(core, session_id);
}

// Closes a session on request and ends its process. An unknown or already closed id returns
// without any effect, so a second close is harmless. It takes the lock itself.
void sessions_close(host::HostCore& core, const std::string& session_id) {
  std::optional<LiveSession> taken;
  {
    NamedGuard guard(core.desktop_state_lock);
    taken = take_session(core.desktop_state, session_id, true);
  }
  if (!taken) return;
  // Copied out first, because the session is destroyed on the next line, outside the lock.
  const std::string project_id = taken->session.project_id;
  taken.reset();
  state::debug_journal_remove(session_id);
  state::resume_batch_done(core, session_id);
  cleanup_session_window(core, project_id, true);
  seams_copy().notices_recall_session(core, session_id);
  core.road.push_project_taskbar(core, project_id);
  core.road.broadcast_desktop_state(core);
}

// Decides what happens to a project's window after a session has left: nothing if the retire hook
// names no window label, destruction if there is no project to go on to, otherwise reuse of the
// window for the next project. The retire hook runs with "desktop state" held, the window hooks
// without it.
void cleanup_session_window(host::HostCore& core, const std::string& project_id, bool focus) {
  if (state::sync_debug_enabled()) {
    state::debug_log("lock", fmt::format("cleanup enter project={} focus={}", project_id, focus));
  }
  const SessionOpsSeams seams = seams_copy();
  RetiredProject retired;
  {
    NamedGuard guard(core.desktop_state_lock);
    retired = seams.retire_transient_project(core.desktop_state, project_id);
  }
  if (!retired.label) return;
  const std::string label = *retired.label;
  if (!retired.next_project) {
    if (core.desktop_link->has_window(label)) seams.destroy_window(core, label);
    return;
  }
  std::optional<std::string> displaced;
  std::string next_name;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& windows = core.desktop_state.windows;
    // The old entry is dropped before the label is noted again and bound to the next project, all
    // under one lock, so no other thread sees the label half moved.
    host::windows_drop_entry(windows, label);
    host::windows_note_label(windows, label, host::kOriginHost);
    displaced = host::windows_rebind_label(windows, label, *retired.next_project).displaced_label;
    if (auto next = project_lookup(core.desktop_state, *retired.next_project)) next_name = next->name;
  }
  // A window displaced by the rebinding is destroyed, unless it is the very window being reused.
  if (displaced && *displaced != label && core.desktop_link->has_window(*displaced)) {
    seams.destroy_window(core, *displaced);
  }
  if (core.desktop_link->has_window(label)) {
    seams.present_window(core, label, host::desktop_window_title(next_name), focus);
  }
}

// Takes the lock itself and returns a copy, which stays valid after the release.
Expected<state::Project> project_find_locked(host::HostCore& core, const std::string& project_id) {
  NamedGuard guard(core.desktop_state_lock);
  auto found = project_lookup(core.desktop_state, project_id);
  if (!found) return unexpected("Project not found.");
  return *found;
}

// ---- attach, detach, viewport release ----

Expected<nlohmann::json> desktop_session_attach(host::HostCore& core, const std::string& label,
                                                const std::string& session_id, std::uint16_t cols,
                                                std::uint16_t rows, bool claim,
                                                std::optional<std::uint64_t> from_offset,
                                                const std::optional<std::string>& from_stream) {
  const ViewerKey key = ViewerKey::desktop(label);
  std::optional<wire::GridEpoch> grid_change;
  HistoryRead read;
  std::optional<std::string> error;
  {
    // Claim, history read and registration share one hold of the lock. An exit note is appended
    // under the same lock, so it is either in the read already or finds this window in the
    // attached set; it cannot fall between the two.
    NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("attach_window", label);
    auto& ds = core.desktop_state;
    const std::string* window_project = host::windows_project_of_label(ds.windows, label);
    if (!window_project) return unexpected("Terminal window is no longer registered with the host.");
    // Copied because the pointer leads into the windows table.
    const std::string project = *window_project;
    auto it = ds.sessions.find(session_id);
    if (it == ds.sessions.end()) return unexpected("Terminal session not found.");
    LiveSession& live = it->second;
    // The claim precedes the read, so a grid change it causes is already in place when the history
    // is cut by grid epochs. Without a claim, cols and rows are used only in the log line.
    if (claim) {
      const auto now = monotonic(core);
      stream::viewport_claim(live, key, cols, rows, now);
      grid_change = stream::grid_owner_apply(live, key, cols, rows, true, now);
    }
    read = pty_session_read_from(live, stream::replay_source_select(live, false), from_offset,
                                 from_stream);
    if (live.session.project_id != project) {
      error = "Terminal session moved to another project window.";
    } else if (ds.windows.project_by_label.count(label) == 0) {
      error = "Terminal window is no longer registered with the host.";
    } else {
      host::windows_add_to_set(ds.windows, label, session_id);
      if (state::sync_debug_enabled()) {
        state::debug_log(
            "attach",
            fmt::format("desktop window={} session={} grid={}x{} claim={} resized={} segments={} "
                        "end_offset={} from={} start={}",
                        label, session_id, cols, rows, claim, grid_change.has_value(),
                        read.segments.size(), read.end_offset,
                        from_offset ? fmt::format("{}", *from_offset) : std::string("none"),
                        read.incremental ? fmt::format("{}", read.start_offset) : std::string("none")));
      }
    }
  }
  // The claim stays when the attach fails after it, so its grid change still reaches the other
  // viewers; the reply stays the error.
  if (grid_change) core.road.broadcast_session_grid(core, session_id, *grid_change);
  if (error) return unexpected(*error);
  // Only a claiming attach that succeeded counts as viewing. It is called after the release
  // because it takes the lock itself.
  if (claim) notices_session_viewed(core, session_id);
  return history_read_json(read);
}

// Clears the pending notice and stamps the interaction under the lock, then passes on both the
// flag's earlier value and whether the stamp changed anything. The earlier value must be read
// before it is cleared.
void notices_session_viewed(host::HostCore& core, const std::string& session_id) {
  bool had_notice = false;
  bool changed = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return;
    had_notice = it->second.notice_pending;
    it->second.notice_pending = false;
    changed = stream::session_interaction_stamp(
        core.desktop_state, session_id, core.clock ? core.clock() : state::debug_now_unix_ms());
  }
  core.road.notices_recall_if_pending(core, session_id, had_notice, changed);
}

// Undoes an attach in two steps, each under its own hold of the lock. The window leaves the
// attached set even if the session has already gone; the viewport and grid step needs the session
// and returns without it.
void desktop_session_detach(host::HostCore& core, const std::string& label,
                            const std::string& session_id) {
  {
    NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("detach_window", label);
    host::windows_remove_from_set(core.desktop_state.windows, label, session_id);
  }
  const ViewerKey key = ViewerKey::desktop(label);
  std::optional<wire::GridEpoch> grid_change;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("detach_viewport", label);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return;
    stream::viewport_release(it->second, key);
    grid_change = stream::reassign_grid_owner(it->second, {key}, monotonic(core));
  }
  if (grid_change) core.road.broadcast_session_grid(core, session_id, *grid_change);
}

// Gives up the window's viewport but leaves it in the attached set, so unlike after a detach it
// still receives output such as the exit note.
void desktop_release_viewport(host::HostCore& core, const std::string& label,
                              const std::string& session_id) {
  const ViewerKey key = ViewerKey::desktop(label);
  std::optional<wire::GridEpoch> grid_change;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return;
    stream::viewport_release(it->second, key);
    grid_change = stream::reassign_grid_owner(it->second, {key}, monotonic(core));
  }
  if (grid_change) core.road.broadcast_session_grid(core, session_id, *grid_change);
}

// ---- the desktop operations' entries ----

Expected<nlohmann::json> create_session(host::HostCore& core, const std::string&,
                                        const std::string& project_id,
                                        const std::optional<std::string>& shell_id,
                                        std::uint16_t cols, std::uint16_t rows) {
  // A size is always passed on here, so 0x0 is raised to 2x1 by session_grid_for and the session's
  // grid is marked as given.
  auto created = sessions_create_in_project(core, project_id, shell_id, SizeRequest{{cols, rows}});
  if (!created) return unexpected(created.error());
  return session_json(*created);
}

Expected<nlohmann::json> open_terminal_at_path(host::HostCore& core, const std::string&,
                                               const std::string& path, std::uint16_t cols,
                                               std::uint16_t rows) {
  std::string folder = path;
  std::error_code ec;
  const fs::path given(path);
  // A path to a regular file opens the folder it lies in: /w/notes.txt opens /w. The error_code
  // form does not throw, and a path that cannot be examined is passed on unchanged for the folder
  // lookup to judge.
  if (fs::is_regular_file(given, ec) && given.has_parent_path()) folder = given.parent_path().string();
  auto created = sessions_open_at_path(core, folder, std::nullopt, SizeRequest{{cols, rows}});
  if (!created) return unexpected(created.error());
  seams_copy().show_session_in_window(core, "path-menu", false, created->project_id, created->id);
  return session_json(*created);
}

Expected<nlohmann::json> close_session(host::HostCore& core, const std::string&,
                                       const std::string& session_id) {
  // The reply is null whether or not the id was known, as sessions_close reports nothing.
  sessions_close(core, session_id);
  return nlohmann::json(nullptr);
}

Expected<nlohmann::json> write_session(host::HostCore& core, const std::string& label,
                                       const std::string& session_id, const std::string& data,
                                       std::optional<std::uint16_t> cols,
                                       std::optional<std::uint16_t> rows, std::optional<bool> paste) {
  stream::GridHint hint;
  // The size hint is sent only if both numbers came; a single one is ignored.
  if (cols && rows) hint = std::make_pair(*cols, *rows);
  // An absent flag counts as plain typing. Pasted text is first prepared for the session and then
  // takes the same input path.
  if (paste.value_or(false)) {
    const std::string prepared = stream::terminal_input_prepare_paste(core, session_id, data);
    stream::desktop_session_input(core, label, session_id, prepared, hint);
  } else {
    stream::desktop_session_input(core, label, session_id, data, hint);
  }
  return nlohmann::json(nullptr);
}

Expected<nlohmann::json> resize_session(host::HostCore& core, const std::string& label,
                                        const std::string& session_id, std::uint16_t cols,
                                        std::uint16_t rows, bool claim) {
  stream::desktop_session_resize(core, label, session_id, cols, rows, claim);
  return nlohmann::json(nullptr);
}

Expected<nlohmann::json> attach_session(host::HostCore& core, const std::string& label,
                                        const std::string& session_id, std::uint16_t cols,
                                        std::uint16_t rows, bool claim,
                                        std::optional<std::uint64_t> from_offset,
                                        const std::optional<std::string>& from_stream) {
  return desktop_session_attach(core, label, session_id, cols, rows, claim, from_offset, from_stream);
}

Expected<nlohmann::json> detach_session(host::HostCore& core, const std::string& label,
                                        const std::string& session_id) {
  desktop_session_detach(core, label, session_id);
  return nlohmann::json(nullptr);
}

Expected<nlohmann::json> release_session_viewport(host::HostCore& core, const std::string& label,
                                                  const std::string& session_id) {
  desktop_release_viewport(core, label, session_id);
  return nlohmann::json(nullptr);
}

Expected<nlohmann::json> session_folder(host::HostCore& core, const std::string&,
                                        const std::string& session_id) {
  // An unknown id gives an error here, unlike a close or detach, which answer with null.
  auto folder = session_folder_of(core, session_id);
  if (!folder) return unexpected("Terminal not found.");
  return nlohmann::json(*folder);
}

}  // namespace pellora::sessions
