/*
 * Brings the host's window state in line with a desktop app that links, leaves or reports on its
 * windows. desktop_client_hooks hands the link the functions to call for these events; they work
 * on the core's desktop_state under desktop_state_lock and reach the app through desktop_link.
 * What is needed after the lock is copied out first, since sends are made without it. The pinned
 * project carries over between apps: a leaving app's project is pinned, and the next app to link
 * may start from it before it is cleared.
 */
#include "host/link/desktop_client.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "host/desktop/desktop_broadcasts.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/sessions/session_ops.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "host/store/state_mutations.h"

namespace pellora::host {

namespace {

void log_client(std::string_view text) { state::debug_log_echo("client", text); }

wire::WindowOp op_of(auto op) { return wire::WindowOp{std::move(op)}; }

}  // namespace

void desktop_client_connected(const std::shared_ptr<HostCore>& core,
                              const std::vector<wire::ClientWindow>& windows,
                              const std::vector<wire::ReopenWindow>& reopen,
                              const std::optional<std::string>& focus_session) {
  log_client(fmt::format("a desktop client connected with {} window(s), {} to reopen",
                         windows.size(), reopen.size()));
  DesktopLink& link = *core->desktop_link;

  // The reported windows: each rebound to its project and retitled, or destroyed without one.
  std::vector<std::string> shown_projects;
  // The lock is taken anew for each window and released before window_ops, so no send happens
  // under it. A label the link does not know gets no message, but its project still counts as
  // shown.
  for (const auto& window : windows) {
    std::optional<state::Project> project;
    {
      NamedGuard guard(core->desktop_state_lock);
      project = sessions::resolve_window_project(core->desktop_state, window);
    }
    if (!project) {
      if (link.has_window(window.label)) {
        link.window_ops(window.label, {op_of(wire::WindowOp::Destroy{})});
      }
      continue;
    }
    if (link.has_window(window.label)) {
      link.window_ops(window.label,
                      {op_of(wire::WindowOp::SetTitle{desktop_window_title(project->name)})});
    }
    shown_projects.push_back(project->id);
  }
  for (const auto& id : shown_projects) core->road.push_project_taskbar(*core, id);

  // Windows to reopen, for projects that still exist.
  std::size_t reopened = 0;
  // With this slot empty nothing counts as reopened, so the start windows below open even when
  // entries were given.
  const auto& ensure = state::host_slots().ensure_project_window;
  for (const auto& entry : reopen) {
    if (!sessions::project_find_locked(*core, entry.project_id)) continue;
    if (ensure && ensure(core, entry.project_id, entry.focused)) ++reopened;
  }

  // Nothing reopened: the start project (the pin, else the default) and every other project with a
  // live session, each once, in session order.
  if (reopened == 0) {
    // The start project must be at the front, so it goes in before the sessions' projects. With B
    // pinned and sessions of A, B, C and A in order, the list becomes B, A, C.
    std::vector<std::string> projects;
    {
      NamedGuard guard(core->desktop_state_lock);
      auto& ds = core->desktop_state;
      std::optional<std::string> start;
      if (const auto& pinned = ds.windows.pinned_project; pinned && sessions::project_lookup(ds, *pinned)) {
        start = *pinned;
      } else if (auto fallback = sessions::default_session_project(ds)) {
        start = fallback->id;
      }
      // Without a start project the list stays empty and no start window opens, even when sessions
      // are live.
      if (start) {
        projects.push_back(*start);
        for (const auto& id : ds.session_order) {
          auto it = ds.sessions.find(id);
          if (it == ds.sessions.end()) continue;
          const std::string& project_id = it->second.session.project_id;
          if (std::find(projects.begin(), projects.end(), project_id) == projects.end()) {
            projects.push_back(project_id);
          }
        }
      }
    }
    if (!projects.empty()) state::open_startup_windows(core, projects.front(), projects);
  }

  {
    // The pin is cleared whether or not windows were reopened, and only after the start project
    // was read from it; clearing it sooner would let the default project win.
    NamedGuard guard(core->desktop_state_lock);
    core->desktop_state.windows.pinned_project.reset();
  }
  if (focus_session) desktop_focus_session_window(*core, "client", *focus_session);
  core->road.broadcast_desktop_state(*core);
  log_client("the desktop client's windows are settled");
}

// The pin is chosen before the labels are unregistered, so the choice rests on the windows as the
// app left them. A current project that no longer exists gives way to the fallback; with neither,
// no new pin is set.
void desktop_client_left(const std::shared_ptr<HostCore>& core, const std::vector<std::string>& labels) {
  log_client(fmt::format("the desktop client left with {} window(s)", labels.size()));
  std::optional<std::string> pin;
  {
    NamedGuard guard(core->desktop_state_lock);
    auto& ds = core->desktop_state;
    if (const auto& current = ds.windows.current_project;
        current && sessions::project_lookup(ds, *current)) {
      pin = *current;
    } else if (auto fallback = sessions::current_project_or_fallback(ds)) {
      pin = fallback->id;
    }
  }
  if (pin) state::state_pin_project(*core, *pin);
  for (const auto& label : labels) sessions::window_closed_unregister(*core, label);
  core->road.broadcast_desktop_state(*core);
}

void desktop_focus_session_window(HostCore& core, const std::string& reason,
                                  const std::string& session_id) {
  std::optional<std::string> project_id;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it != core.desktop_state.sessions.end() && !it->second.session.project_id.empty()) {
      project_id = it->second.session.project_id;
    }
  }
  if (project_id) {
    sessions::show_session_in_window(core, reason, true, *project_id, session_id);
  } else {
    windows_show_current(core);
  }
}

void windows_show_current(HostCore& core) {
  if (!core.desktop_link->is_connected()) return;
  std::optional<std::string> label;
  std::optional<std::string> project_id;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    if (auto project = sessions::current_project_or_fallback(ds)) project_id = project->id;
    label = host::windows_current_or_first(ds.windows);
  }
  // The registry and the link keep separate labels, and a window is brought forward only when both
  // know it. A label the app lacks falls through to the project step.
  if (label && core.desktop_link->has_window(*label)) {
    core.desktop_link->window_ops(*label, {op_of(wire::WindowOp::Unminimize{}),
                                           op_of(wire::WindowOp::Show{}),
                                           op_of(wire::WindowOp::Focus{})});
    return;
  }
  if (project_id) {
    (void)sessions::ensure_project_window(core, *project_id, true, std::nullopt, kOriginUser);
  }
}

// The lock is held from reading the old geometry through saving the new one, because samples
// arrive on separate tasks and must not interleave.
void window_geometry_observe(HostCore& core, const wire::ObservedWindow& observed) {
  NamedGuard guard(core.desktop_state_lock);
  auto& store = core.desktop_state.store;
  const std::optional<state::WindowGeometry> stored = store.state.window_geometry;
  std::optional<state::WindowGeometry> candidate;
  // A minimized or zero-sized sample takes the stored value and so ends at the equality test; with
  // nothing stored the candidate stays empty and nothing is saved.
  if (observed.minimized || observed.width == 0 || observed.height == 0) {
    candidate = stored;
  } else {
    // A zero, negative or NaN scale counts as 1.0, so the divisions never divide by zero. At scale
    // 1.5 a sample at 300, 150 of 1980 by 1230 becomes 200, 100 and 1320 by 820.
    const double s = observed.scale_factor > 0 ? observed.scale_factor : 1.0;
    state::WindowGeometry g;
    g.x = observed.x / s;
    g.y = observed.y / s;
    // Only the position is taken from a maximized sample; its size would overwrite the restored
    // one. With nothing stored yet, the size becomes 1320 by 820.
    if (observed.maximized) {
      g.width = stored ? stored->width : 1320.0;
      g.height = stored ? stored->height : 820.0;
      g.maximized = true;
    } else {
      g.width = observed.width / s;
      g.height = observed.height / s;
    }
    candidate = g;
  }
  if (!candidate || (stored && *stored == *candidate)) return;
  if (auto saved = state::store_set_window_geometry(store, *candidate); !saved) {
    state::debug_log_echo("window", fmt::format("could not save the window geometry: {}", saved.error()));
  }
}

// The lambdas capture nothing and get the core with each call, so the hooks themselves never keep
// it alive.
DesktopClientHooks desktop_client_hooks() {
  DesktopClientHooks hooks;
  hooks.connected = [](const std::shared_ptr<HostCore>& core, const wire::Hello& hello) {
    desktop_client_connected(core, hello.windows, hello.reopen, hello.focus_session);
  };
  hooks.left = [](const std::shared_ptr<HostCore>& core, const std::vector<std::string>& labels) {
    desktop_client_left(core, labels);
  };
  hooks.focused = [](HostCore& core, const std::string& label, bool focused) {
    if (focused) {
      sessions::window_mark_focused(core, label);
    } else {
      sessions::window_mark_blurred(core, label);
    }
  };
  hooks.closed = [](HostCore& core, const std::string& label) {
    sessions::window_closed_unregister(core, label);
  };
  hooks.geometry = [](HostCore& core, const wire::ObservedWindow& observed) {
    window_geometry_observe(core, observed);
  };
  return hooks;
}

}  // namespace pellora::host
