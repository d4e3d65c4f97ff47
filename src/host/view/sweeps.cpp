/*
 * Turns process, output, viewport and presence facts into state that clients are told about, one
 * tick per call. Each sweep gathers its results into local copies first and calls the road hooks
 * only once its locks are released. The activity sweep passes on the sessions it noted and sends
 * the desktop state when either list has an entry, while keep-awake is told on each tick. The
 * viewport and presence sweeps compare against a cache on the core instead, and an unchanged map
 * or set ends the tick before the desktop broadcast.
 */
#include "host/view/sweeps.h"

#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/shells/process_table.h"
#include "host/shells/process_tree.h"
#include "host/model/pty_session.h"
#include "host/road/activity.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "host/road/session_taskbar.h"
#include "host/view/snapshot.h"
#include "host/road/viewports.h"

namespace pellora::host {

namespace {

using state::Activity;

constexpr std::uint8_t kShellStateNestedOnly = 2;

// Copied out under the lock, so the broadcast after release does not depend on the session still
// being there.
struct TaskbarNote {
  std::string session_id;
  std::string project_id;
  state::TaskbarProgress taskbar;
  std::optional<std::string> since;
};

struct ActivityNote {
  std::string session_id;
  std::string project_id;
  ActivityChange change;
  std::optional<TaskbarNote> taskbar;
  std::optional<CompletedRun> completed;
  std::string title;
};

// The command a launcher's shell started: the first child of the shell that is neither a console
// host nor a plain fork of the shell itself.
std::optional<pid_t> launched_command_child(const sessions::ProcessTable& table, pid_t shell) {
  for (pid_t child : table.children(shell)) {
    if (table.is_console_host(child)) continue;
    if (sessions::process_is_forked_subshell(child, shell)) continue;
    return child;
  }
  // When every child was skipped the launcher stays Waiting, so the next tick looks again.
  return std::nullopt;
}

TaskbarNote taskbar_note(const sessions::LiveSession& s) {
  return {s.session.id, s.session.project_id, s.session.taskbar, s.session.taskbar_since};
}

}  // namespace

void activity_sweep(HostCore& core) {
  const bool debug = state::sync_debug_enabled();
  std::vector<ActivityNote> changes;
  std::vector<TaskbarNote> taskbars;
  bool busy = false;
  bool active = false;
  {
    // 1.
    NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("activity-sweep");
    const SteadyTime now = core.monotonic_now();
    const std::int64_t unix_ms = core.clock();
    DesktopState& ds = core.desktop_state;
    const state::Settings& settings = ds.store.state.settings;
    const std::uint64_t threshold = completion_threshold_ms(settings);

    // 2. One process table for the whole tick, when any running session has a shell.
    std::optional<sessions::ProcessTable> table;
    const bool any_shell = std::any_of(ds.sessions.begin(), ds.sessions.end(), [](const auto& entry) {
      return entry.second.session.status == "running" && entry.second.shell_pid.has_value();
    });
    if (any_shell) table = sessions::process_table_snapshot();

    // 3.
    for (auto& [id, s] : ds.sessions) {
      if (s.session.status != "running") continue;
      stream::SessionActivity& a = s.activity;

      // 3.1 A waiting launcher adopts its command.
      if (table && s.shell_pid && s.launcher.state == stream::LauncherState::Waiting) {
        // From here on shell_pid is the command, so the checks below and on later ticks look for
        // programs under it and not under the launching shell.
        if (auto child = launched_command_child(*table, static_cast<pid_t>(*s.shell_pid))) {
          const auto pid = static_cast<std::uint32_t>(*child);
          s.launcher.state = stream::LauncherState::Adopted;
          s.launcher.adopted_pid = pid;
          s.shell_pid = pid;
          a.marks_replayed = false;
          if (debug) {
            state::debug_log("session",
                             fmt::format("launcher adopted shell session={} pid={}", id, pid));
          }
        }
      }

      // 3.2 Shell facts.
      std::uint8_t shell_state = 0;
      bool running = false;
      bool hold = true;
      if (table && s.shell_pid) {
        const auto pid = static_cast<pid_t>(*s.shell_pid);
        shell_state = static_cast<std::uint8_t>(
            sessions::process_tree_shell_state(*table, pid, std::nullopt));
        running = sessions::process_tree_has_running_program(*table, pid, std::nullopt);
        // Marks may go only when the pid is in the table and no program runs under it. A pid that
        // has left the table holds them, and so does the default above when there is no table or
        // no pid.
        hold = !table->contains(pid) || running;
        a.running_program = running;
      } else {
        // Empty means not known, which differs from the false stored when the table shows no
        // program.
        a.running_program.reset();
      }

      // 3.3
      const bool quiet = stream::tui_scanner_since_ms(s.tui, now);
      const std::uint64_t elapsed = stream::tui_scanner_elapsed_ms(s.tui, now).value_or(0);
      a.output_active = stream::session_activity_from_output(s, now, false, false);

      // 3.4
      if (shell_state != a.shell_state) {
        a.shell_state = shell_state;
        if (debug) {
          state::debug_log("activity", fmt::format("shell-child session={} child={} pid={}", id,
                                                   shell_state, s.shell_pid.value_or(0)));
        }
      }

      // 3.5
      a.program_running = running;
      a.shell_idle = shell_state == kShellStateNestedOnly;

      // 3.6, 3.7
      const auto released = held_marks_release(a, hold, now, id);
      // The step sees this tick's facts through `s`, so everything stored in `a` above has to be
      // written before it.
      auto step = session_activity_publish(s, released, quiet, elapsed >= kSettledAfterMs, false,
                                           false, false, threshold, now, unix_ms);

      if (step.change) {
        // 3.8
        ActivityNote note{id, s.session.project_id, *step.change, std::nullopt, std::nullopt,
                          completion_title(s)};
        // A taskbar change that comes with an activity change rides in the same note; the branch
        // below takes one that comes alone, so a session's taskbar is not sent twice in a tick.
        if (step.taskbar_changed) note.taskbar = taskbar_note(s);
        note.completed = std::move(step.verdict.run);
        // Set while the lock is held, because the announcement further down works on copies.
        if (step.verdict.look_here) s.notice_pending = true;
        changes.push_back(std::move(note));
      } else if (step.taskbar_changed) {
        // 3.9
        taskbars.push_back(taskbar_note(s));
      }
    }

    // 4.
    if (settings.keep_device_awake) {
      // Runs after every running session has been stepped, so `published` is current. With the
      // setting off both flags stay false, and that is what keep-awake is told.
      for (const auto& [id, s] : ds.sessions) {
        if (s.session.status != "running") continue;
        active = active || s.activity.published == Activity::Active;
        busy = busy || taskbar_holds_busy(s.taskbar_tracker);
      }
    }

    // 5.
    table.reset();
    state::debug_scope_exit(scope);
  }

  // 6.
  core.road.keep_awake_set_busy(core, busy);
  // The setter stands left of && so that it runs even without debug; its result only decides on
  // the log line.
  if (core.road.keep_awake_set_active(core, active) && debug) {
    state::debug_log("awake", fmt::format("keep-awake want={}", active));
  }

  // 7.
  for (const auto& t : taskbars) {
    core.road.broadcast_session_taskbar(core, t.session_id, t.taskbar, t.since);
    core.road.push_project_taskbar(core, t.project_id);
  }
  for (const auto& c : changes) {
    core.road.broadcast_session_activity(core, c.session_id, c.change);
    if (c.taskbar) {
      core.road.broadcast_session_taskbar(core, c.session_id, c.taskbar->taskbar, c.taskbar->since);
      core.road.push_project_taskbar(core, c.project_id);
    }
    if (c.completed) {
      core.road.announce_session_completion(core, c.session_id, c.project_id, c.title, *c.completed);
    }
  }

  // 8.
  if (!changes.empty() || !taskbars.empty()) core.road.broadcast_desktop_state(core);
}

void viewport_sweep(HostCore& core) {
  std::vector<std::pair<std::string, wire::GridEpoch>> grids;
  std::map<std::string, std::vector<std::string>> viewing;
  {
    // 1.
    NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("viewport-sweep");
    const SteadyTime now = core.monotonic_now();
    DesktopState& ds = core.desktop_state;

    // 2.
    for (auto& [id, s] : ds.sessions) {
      std::vector<sessions::ViewerKey> gone;
      for (auto it = s.viewports.begin(); it != s.viewports.end();) {
        // Either sign is enough to make a viewport remote; the others are never aged out here.
        const bool remote = it->second.remote || it->first.kind == sessions::ViewerKey::Kind::Remote;
        // A claim stamped at or after `now` counts as age zero, so it is kept.
        const auto age = now > it->second.claimed_at ? now - it->second.claimed_at
                                                     : std::chrono::steady_clock::duration{};
        // At exactly 2 s the viewport goes, at 1999 ms it stays. Its key is copied before erase
        // destroys the entry, and erase gives the next iterator.
        if (remote && age >= kRemoteViewportLifetime) {
          gone.push_back(it->first);
          it = s.viewports.erase(it);
        } else {
          ++it;
        }
      }
      if (gone.empty()) continue;
      // The expired viewports are already erased, so none of them is among those left to take the
      // grid. An empty result means there is no grid change to send.
      if (auto grid = stream::reassign_grid_owner(s, gone, now)) {
        if (state::sync_debug_enabled()) {
          state::debug_log("grid", fmt::format("watchdog evicted for session={} new={}x{} at_offset={}",
                                               id, grid->cols, grid->rows, grid->offset));
        }
        grids.emplace_back(id, *grid);
      }
    }

    // 3., 4.
    viewing = session_view_entries(ds);
    state::debug_scope_exit(scope);
  }

  // 5.
  for (const auto& [id, grid] : grids) core.road.broadcast_session_grid(core, id, grid);

  // 6.
  {
    NamedGuard guard(core.viewing_cache_lock);
    // Compare and store share one hold, so two callers cannot both take the same map as new. An
    // empty cache, as on the first tick, counts as a change.
    if (core.viewing_cache && view_map_equal(*core.viewing_cache, viewing)) return;
    core.viewing_cache = std::move(viewing);
  }
  core.road.broadcast_desktop_state(core);
}

void presence_sweep(HostCore& core) {
  // 1.
  auto present = remote_clients_presence(core);
  // 2.
  {
    NamedGuard guard(core.presence_cache_lock);
    // An unset cache differs from an empty set, so the first tick broadcasts even when no device
    // is present.
    if (core.presence_cache && *core.presence_cache == present) return;
    core.presence_cache = std::move(present);
  }
  // 3.
  const auto& reload = state::host_slots().bridge_reload;
  if (reload) {
    // The reload is given shared ownership of the core; when no shared owner is left it is
    // skipped, and the broadcast below still goes out.
    if (auto shared = core.weak_from_this().lock()) reload(shared);
  }
  core.road.broadcast_desktop_state(core);
}

}  // namespace pellora::host
