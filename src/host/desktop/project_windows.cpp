/*
 * Makes the app show a project by reusing a window, surfacing the one already bound to the project
 * or building a new one, tried in that order by ensure_project_window. An empty optional from a
 * step means that it does not apply and the next one is tried; a set one ends the search with a
 * label or an error. Bindings are written under the lock before the link acts on the window, so a
 * failed build has to take its label out again. Link calls, broadcasts and session operations run
 * between the short lock scopes.
 */
#include "host/desktop/project_windows.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/records/host_helpers.h"
#include "host/sessions/session_ops.h"
#include "host/store/save_rollback.h"
#include "host/store/state_store.h"
#include "host/view/snapshot.h"

namespace pellora::sessions {

using host::DesktopState;
using host::HostCore;
using host::NamedGuard;

namespace {

wire::WindowOp op_of(auto op) { return wire::WindowOp{std::move(op)}; }

void trace(const std::string& message) {
  if (state::sync_debug_enabled()) state::debug_log("openwin", message);
}

bool app_connected(HostCore& core) {
  return core.desktop_link && core.desktop_link->is_connected();
}

// An absent label and an absent link both give false, so callers can pass the result of a registry
// lookup unchecked.
bool link_has(HostCore& core, const std::optional<std::string>& label) {
  return label && core.desktop_link && core.desktop_link->has_window(*label);
}

// The function-local static is built on first use, so the hook can be set at any point of
// start-up. Access takes no lock, so it has to be set before another thread can reach pause.
std::function<void(std::chrono::milliseconds)>& pause_hook() {
  static std::function<void(std::chrono::milliseconds)> hook;
  return hook;
}

// A set hook replaces the sleep entirely, which lets the retry loop of build_fresh run without
// real waiting.
void pause(HostCore&, std::chrono::milliseconds d) {
  if (const auto& hook = pause_hook()) {
    hook(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Sends one operation to a window the link has; false when it does not have it (the failure of a
// show or a focus).
bool send_op(HostCore& core, const std::string& label, wire::WindowOp op) {
  // The link must exist here: the paths to this function start after ensure_project_window has
  // found the app connected. This check is the only source of a failure, since nothing is read
  // back from window_ops.
  if (!core.desktop_link->has_window(label)) return false;
  core.desktop_link->window_ops(label, {std::move(op)});
  return true;
}

std::string window_gone(const std::string& label) {
  return fmt::format("window {} is not open", label);
}

// The untouched auto tabs of the project a reused window leaves for `project_id`.
void close_auto_tabs(HostCore& core, const std::string& label, const std::string& project_id) {
  std::optional<std::string> leaving;
  std::vector<std::string> closing;
  {
    NamedGuard guard(core.desktop_state_lock);
    const auto& ds = core.desktop_state;
    if (const auto* shown = host::windows_project_of_label(ds.windows, label)) leaving = *shown;
    // A window that shows no project, or already shows this one, is not leaving anything, so its
    // terminals stay open.
    if (!leaving || *leaving == project_id) return;
    for (const auto& id : ds.session_order) {
      auto it = ds.sessions.find(id);
      if (it == ds.sessions.end()) continue;
      const auto& live = it->second;
      if (live.session.project_id == *leaving && live.session.status == "running" &&
          live.auto_opened) {
        closing.push_back(id);
      }
    }
  }
  // Closing waits until the lock is released and works on copied ids, because it can change the
  // maps walked above.
  for (const auto& id : closing) {
    trace(fmt::format("leaving project={}: closing its untouched terminal {}", *leaving, id));
    sessions_close(core, id);
  }
}

// Unminimize and show, then focus when asked; the window is marked focused after its focus.
Status<> surface(HostCore& core, const std::string& label, bool focus) {
  (void)send_op(core, label, op_of(wire::WindowOp::Unminimize{}));
  // The unminimize result is ignored because this call makes the same check and reports a missing
  // window.
  if (!send_op(core, label, op_of(wire::WindowOp::Show{}))) return unexpected(window_gone(label));
  if (focus) {
    if (!send_op(core, label, op_of(wire::WindowOp::Focus{}))) return unexpected(window_gone(label));
    // Reached only when the link had the window for both operations, so a window that is gone is
    // not recorded as focused.
    window_mark_focused(core, label);
  }
  return Ok{};
}

// Hands the window over to the project. An empty result means that the link no longer has the
// window, and the caller goes on to the next way of showing the project.
std::optional<Expected<std::string>> reuse_window(HostCore& core, const std::string& label,
                                                  const std::string& project_id, bool focus,
                                                  std::uint8_t origin) {
  trace(fmt::format("reusable branch window={}", label));
  // Must run before the rebind below, because it reads from the registry which project the window
  // is leaving. A switch made by the host closes no terminals.
  if (origin == host::kOriginUser) close_auto_tabs(core, label, project_id);
  auto project = project_find_locked(core, project_id);
  if (!project) return Expected<std::string>(unexpected(project.error()));
  std::optional<std::string> displaced;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& reg = core.desktop_state.windows;
    // A project keeps one window, so the rebind names the one that loses it. If A shows p1 and B
    // shows p2, reusing A for p2 binds A to p2 and reports B, which is destroyed below.
    displaced = host::windows_rebind_label(reg, label, project_id).displaced_label;
    host::windows_note_label(reg, label, origin);
  }
  trace("reusable: destroy/set_title/unminimize/show");
  // The comparison keeps the window about to be shown from being destroyed.
  if (displaced && *displaced != label && link_has(core, displaced)) {
    core.desktop_link->window_ops(*displaced, {op_of(wire::WindowOp::Destroy{})});
  }
  // The registry can still hold a label whose window is gone; the link decides. As the rebind is
  // already done, surface_existing finds this same label, sees that the link lacks it and leaves
  // the work to build_fresh.
  if (!core.desktop_link->has_window(label)) return std::nullopt;
  (void)send_op(core, label, op_of(wire::WindowOp::SetTitle{host::desktop_window_title(project->name)}));
  if (auto shown = surface(core, label, focus); !shown) {
    return Expected<std::string>(unexpected(shown.error()));
  }
  trace("reusable: show/focus done, taskbar+broadcast");
  core.road.push_project_taskbar(core, project_id);
  core.road.broadcast_desktop_state(core);
  trace("reusable: done");
  return Expected<std::string>(label);
}

std::optional<Expected<std::string>> surface_existing(HostCore& core, const std::string& project_id,
                                                      bool focus, std::uint8_t origin) {
  std::optional<std::string> existing;
  {
    NamedGuard guard(core.desktop_state_lock);
    if (const auto* bound = host::windows_lookup(core.desktop_state.windows, project_id)) {
      // Copied as a string, since the looked-up pointer leads into the registry and must not be
      // used once the lock is released.
      existing = *bound;
    }
  }
  // A binding without a window in the link counts as no window at all, so a new one gets built.
  if (!link_has(core, existing)) return std::nullopt;
  trace(fmt::format("existing branch window={} (origin flip + surface)", *existing));
  {
    NamedGuard guard(core.desktop_state_lock);
    // The origin follows the latest request: a window opened by the host is noted as the user's
    // once the user asks for its project.
    host::windows_note_label(core.desktop_state.windows, *existing, origin);
  }
  trace("existing: unminimize/show");
  if (auto shown = surface(core, *existing, focus); !shown) {
    return Expected<std::string>(unexpected(shown.error()));
  }
  core.road.push_project_taskbar(core, project_id);
  core.road.broadcast_desktop_state(core);
  trace("existing: done");
  return Expected<std::string>(*existing);
}

// Returns the first window that has a native counterpart, giving each attempt a new label. A build
// error ends the loop at once; only a build that reports success without a native window is tried
// again.
Expected<std::string> build_fresh(HostCore& core, const std::string& project_id, bool focus,
                                  std::uint8_t origin) {
  auto project = project_find_locked(core, project_id);
  if (!project) return unexpected(project.error());
  const std::string title = host::desktop_window_title(project->name);
  for (int attempt = 1;; ++attempt) {
    const std::string label = new_window_label();
    {
      NamedGuard guard(core.desktop_state_lock);
      auto& reg = core.desktop_state.windows;
      // Bound before the window opens, so that a focus report arriving during the build finds its
      // label registered. Both failure paths below forget the label again.
      host::windows_rebind_label(reg, label, project_id);
      host::windows_note_label(reg, label, origin);
      if (focus) host::windows_set_current(reg, label);
    }
    trace(fmt::format("fresh branch: building window {} (attempt {}/{}, blocks until the main thread)",
                      label, attempt, kFreshWindowTries));
    wire::OpenWindow request{label, title, focus, true, focus, window_placement_for_open(core, focus)};
    auto opened = core.desktop_link->open_window(request);
    if (!opened) {
      state::debug_log_echo("openwin",
                            fmt::format("fresh branch: window {} FAILED to build: {}", label, opened.error()));
      // window_forget takes the state lock itself, so it must stay outside the scope above.
      window_forget(core, label);
      return unexpected(opened.error());
    }
    if (!opened->no_native_window) {
      trace(fmt::format("fresh branch: window {} built", label));
      core.road.push_project_taskbar(core, project_id);
      trace(fmt::format("fresh: done window={}", label));
      return label;
    }
    state::debug_log_echo(
        "openwin", fmt::format("fresh branch: window {} reported success but has no native window "
                               "(attempt {}/{})",
                               label, attempt, kFreshWindowTries));
    window_forget(core, label);
    // Checked before the pause, so the last failure returns without waiting: three tries would
    // mean two pauses.
    if (attempt == kFreshWindowTries) {
      return unexpected(fmt::format(
          "no window opened after {} attempts: the last build reported success but produced no "
          "native window",
          kFreshWindowTries));
    }
    pause(core, kFreshWindowPause);
  }
}

}  // namespace

// An empty function brings back the real sleep.
void project_windows_set_pause(std::function<void(std::chrono::milliseconds)> pause) {
  pause_hook() = std::move(pause);
}

// The random part gives each attempt a distinct label, so a late report about a discarded window
// does not match its successor.
std::string new_window_label() { return "terminal-" + state::new_uuid_v4(); }

wire::Placement window_placement_for_open(HostCore& core, bool allow_maximized) {
  std::optional<state::WindowGeometry> stored;
  {
    NamedGuard guard(core.desktop_state_lock);
    stored = core.desktop_state.store.state.window_geometry;
  }
  wire::Placement placement;
  // Without stored geometry the default placement goes out unchanged.
  if (!stored) return placement;
  placement.position = std::array<double, 2>{stored->x, stored->y};
  // Each side is raised to its minimum on its own: a stored 500 by 900 becomes 680 by 900. The
  // position above is passed on as stored.
  placement.size = {stored->width >= 680 ? stored->width : 680.0,
                    stored->height >= 560 ? stored->height : 560.0};
  // Callers pass their focus flag here, so a window opened in the background does not start
  // maximized even when the stored geometry says so.
  placement.maximized = allow_maximized && stored->maximized;
  return placement;
}

Expected<std::string> ensure_project_window(HostCore& core, const std::string& project_id,
                                            bool focus,
                                            const std::optional<std::string>& preferred_label,
                                            std::uint8_t origin) {
  trace(fmt::format("ensure_project_window start project={} focus={} origin={}", project_id, focus,
                    origin == host::kOriginHost ? "Host" : "User"));
  // With no app there is no window to make. The project is checked and pinned instead, and the
  // headless label tells callers such as show_session_thread that there is nothing to surface.
  if (!app_connected(core)) {
    if (!project_find_locked(core, project_id)) return unexpected("Project not found.");
    NamedGuard guard(core.desktop_state_lock);
    host::windows_set_pinned(core.desktop_state.windows, project_id);
    return std::string(kHeadlessLabel);
  }

  std::optional<std::string> reusable;
  {
    NamedGuard guard(core.desktop_state_lock);
    const auto& ds = core.desktop_state;
    const auto& reg = ds.windows;
    // Reuse applies only while projects share windows. A preferred label counts only if it is
    // registered; otherwise the current or first window is taken, and with none registered the
    // later steps decide.
    if (!ds.store.state.settings.open_projects_in_new_windows) {
      if (preferred_label && reg.project_by_label.count(*preferred_label) != 0) {
        reusable = preferred_label;
      } else {
        reusable = host::windows_current_or_first(reg);
      }
    }
  }
  if (reusable) {
    if (auto done = reuse_window(core, *reusable, project_id, focus, origin)) return *done;
  }
  if (auto done = surface_existing(core, project_id, focus, origin)) return *done;
  return build_fresh(core, project_id, focus, origin);
}

// Gives a project a background window on the host's behalf, and counts having nothing to do as
// success. It opens one only when projects have their own windows, this project has none and at
// least one other window is registered.
Status<> ensure_project_window_quiet(HostCore& core, const std::string& project_id) {
  if (!app_connected(core)) return Ok{};
  {
    NamedGuard guard(core.desktop_state_lock);
    const auto& ds = core.desktop_state;
    if (!ds.store.state.settings.open_projects_in_new_windows) return Ok{};
    if (host::windows_lookup(ds.windows, project_id) != nullptr) return Ok{};
    if (ds.windows.project_by_label.empty()) return Ok{};
  }
  auto project = project_find_locked(core, project_id);
  if (!project) return unexpected(project.error());
  const std::string label = new_window_label();
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& reg = core.desktop_state.windows;
    host::windows_rebind_label(reg, label, project_id);
    // The window is noted as the host's and, unlike in build_fresh, not made current, so the
    // user's current window stays as it was.
    host::windows_note_label(reg, label, host::kOriginHost);
  }
  wire::OpenWindow request{label, host::desktop_window_title(project->name), false, true, false,
                           window_placement_for_open(core, false)};
  auto opened = core.desktop_link->open_window(request);
  if (!opened) {
    window_forget(core, label);
    return unexpected(opened.error());
  }
  core.road.push_project_taskbar(core, project_id);
  return Ok{};
}

// Gives the project a running terminal first and then shows its window. A session that no longer
// runs does not count, and a project whose folder is missing gets no terminal but still gets its
// window.
Status<> open_project_auto(HostCore& core, const std::string& project_id, const std::string& label,
                           std::uint16_t cols, std::uint16_t rows) {
  trace(fmt::format("open_project invoked project={} preferred={}", project_id, label));
  bool missing = false;
  bool running = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    const auto& ds = core.desktop_state;
    if (auto project = project_lookup(ds, project_id)) {
      missing = host::project_with_presence(*project).path_missing;
    }
    for (const auto& [id, live] : ds.sessions) {
      if (live.session.project_id == project_id && live.session.status == "running") running = true;
    }
  }
  if (!running && !missing) {
    auto made = sessions_create_in_project(core, project_id, std::nullopt, std::make_pair(cols, rows));
    if (!made) return unexpected(made.error());
    NamedGuard guard(core.desktop_state_lock);
    // Looked up again because the session was created without this lock and may already be gone.
    // The flag lets close_auto_tabs close the terminal when the window moves on to another
    // project.
    auto it = core.desktop_state.sessions.find(made->id);
    if (it != core.desktop_state.sessions.end()) it->second.auto_opened = true;
  }
  auto shown = ensure_project_window(core, project_id, true, label, host::kOriginUser);
  if (!shown) return unexpected(shown.error());
  return Ok{};
}

Status<> set_open_projects_in_new_windows(HostCore& core, bool enabled, const std::string& label) {
  std::vector<std::string> closing;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    // The setting is changed inside the callback, after the parts to restore are captured, so a
    // failed save puts the old value back and returns before a window is chosen for closing.
    if (auto saved = state::save_or_roll_back(state::settings_parts(ds.store.state), [&] {
          ds.store.state.settings.open_projects_in_new_windows = enabled;
          return state::store_save_state(ds.store);
        });
        !saved) {
      return unexpected(saved.error());
    }
    // Turning the setting off leaves one window. With a, b and c registered and b as the caller's
    // label, a and c are closed; an unregistered label leaves the current or first window instead.
    if (!enabled) {
      const auto& reg = ds.windows;
      std::optional<std::string> keep;
      if (reg.project_by_label.count(label) != 0) {
        keep = label;
      } else {
        keep = host::windows_current_or_first(reg);
      }
      for (const auto& [other, project] : reg.project_by_label) {
        if (other != keep) closing.push_back(other);
      }
    }
  }
  // Works on copied labels without the lock and leaves the registry alone; an entry goes when
  // window_closed_unregister handles the close of its window.
  for (const auto& other : closing) {
    if (core.desktop_link->has_window(other)) {
      core.desktop_link->window_ops(other, {op_of(wire::WindowOp::Destroy{})});
    }
  }
  // Sent after each successful save, even when the setting already had this value.
  core.road.broadcast_desktop_state(core);
  return Ok{};
}

}  // namespace pellora::sessions
