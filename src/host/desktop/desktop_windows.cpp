/*
 * Keeps the window registry in step with the app's reports and brings sessions before the user.
 * Operations that take the core edit the registry or the pending request in a short lock scope,
 * copy out what they need, and reach the link or broadcast after the scope ends. Surfacing runs
 * from show_session_in_window to show_session_thread, which gets a window from
 * ensure_project_window, may store a hand-off and emits the same record as an event. The stored
 * hand-off waits in a single slot until windows_take_pending_focus claims it for the right label.
 */
#include "host/desktop/desktop_windows.h"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/desktop/desktop_projects.h"
#include "host/sessions/session_ops.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/store/state_file.h"
#include "host/store/state_store.h"
#include "host/view/snapshot.h"
#include "host/road/viewports.h"

namespace pellora::sessions {

using host::DesktopState;
using host::HostCore;
using host::NamedGuard;

namespace {

// A clock set on the core takes precedence, so the age of a pending focus and the time given to
// the grid reassignment come from one replaceable source.
std::chrono::steady_clock::time_point monotonic(HostCore& core) {
  return core.monotonic_now ? core.monotonic_now() : std::chrono::steady_clock::now();
}

// The session's status is not checked, so a session that no longer runs still keeps its transient
// project in use.
bool transient_in_use(const DesktopState& ds, const std::string& id) {
  if (host::windows_is_known(ds.windows, id)) return true;
  for (const auto& [sid, live] : ds.sessions) {
    if (live.session.project_id == id) return true;
  }
  return false;
}

void log_openwin(const std::string& message) { state::debug_log("openwin", message); }

}  // namespace

nlohmann::json to_json_value(const FocusHandoff& handoff) {
  return nlohmann::json{
      {"projectId", handoff.project_id}, {"pull", handoff.pull}, {"sessionId", handoff.session_id}};
}

// ---- reports of the app ----

void window_mark_focused(HostCore& core, const std::string& label) {
  if (state::sync_debug_enabled()) log_openwin(fmt::format("window {} focused (gained OS focus)", label));
  NamedGuard guard(core.desktop_state_lock);
  auto& reg = core.desktop_state.windows;
  // A report can name a window that was already forgotten; without this check it would be made
  // current with no project bound to it.
  if (reg.project_by_label.count(label) == 0) return;
  host::windows_set_current(reg, label);
  if (state::sync_debug_enabled()) log_openwin(fmt::format("window {} focused: recorded", label));
}

void window_mark_blurred(HostCore& core, const std::string& label) {
  if (state::sync_debug_enabled()) log_openwin(fmt::format("window {} blurred (lost OS focus)", label));
  NamedGuard guard(core.desktop_state_lock);
  // Drops the focus mark alone. The current window and project stay, so switching to another
  // application does not change which project counts as current.
  core.desktop_state.windows.focused_labels.erase(label);
  if (state::sync_debug_enabled()) log_openwin(fmt::format("window {} blurred: recorded", label));
}

bool window_has_focus(HostCore& core, const std::string& label) {
  NamedGuard guard(core.desktop_state_lock);
  return core.desktop_state.windows.focused_labels.count(label) != 0;
}

bool window_has_project_focus(const DesktopState& ds, const std::string& project_id) {
  const std::string* label = host::windows_lookup(ds.windows, project_id);
  return label != nullptr && ds.windows.focused_labels.count(*label) != 0;
}

std::optional<std::string> window_label_for_project(HostCore& core, const std::string& project_id) {
  NamedGuard guard(core.desktop_state_lock);
  const auto& reg = core.desktop_state.windows;
  // The fallback below may return a window that shows another project, so a label from here does
  // not prove that the project is on screen.
  if (auto label = host::windows_label_for_key(reg, project_id)) return label;
  return host::windows_current_or_first(reg);
}

void window_forget(HostCore& core, const std::string& label) {
  NamedGuard guard(core.desktop_state_lock);
  host::windows_forget_label(core.desktop_state.windows, label);
}

// Works in three steps: the registry forgets the label, the sessions drop its viewports, and only
// then do the broadcasts and the cleanup run without the lock. The project returned by the first
// step is kept because the binding can no longer be looked up afterwards.
void window_closed_unregister(HostCore& core, const std::string& label) {
  state::debug_log_echo("openwin", fmt::format("unregister_window enter label={}", label));
  std::optional<std::string> project;
  {
    NamedGuard guard(core.desktop_state_lock);
    project = host::windows_forget_label(core.desktop_state.windows, label);
  }
  std::vector<std::pair<std::string, wire::GridEpoch>> grids;
  {
    NamedGuard guard(core.desktop_state_lock);
    const auto key = ViewerKey::desktop(label);
    const auto now = monotonic(core);
    for (auto& [id, live] : core.desktop_state.sessions) {
      if (live.viewports.count(key) == 0) continue;
      stream::viewport_release(live, key);
      // The viewport is released first, so the owner is chosen without it. Only a session for
      // which a grid comes back is queued: two viewed sessions with one returned grid give one
      // broadcast.
      if (auto grid = stream::reassign_grid_owner(live, {key}, now)) grids.emplace_back(id, *grid);
    }
  }
  // Ids and grids were copied under the lock, so this loop holds no reference into the session
  // map, which may change by now.
  for (const auto& [id, grid] : grids) core.road.broadcast_session_grid(core, id, grid);
  if (project) cleanup_session_window(core, *project, true);
  state::debug_log_echo("openwin", fmt::format("unregister_window exit label={} project={}", label,
                                               project.value_or("none")));
}

std::optional<state::Project> resolve_window_project(DesktopState& ds, const ClientWindow& window) {
  std::optional<state::Project> project;
  // The registry's binding wins over the project in the report, so a stale report does not move a
  // window the host already knows.
  if (const auto* bound = host::windows_project_of_label(ds.windows, window.label)) {
    project = project_lookup(ds, *bound);
  } else if (window.project_id) {
    project = project_lookup(ds, *window.project_id);
  }
  // Also reached when the chosen id no longer resolves; a bound id that is gone does not make the
  // reported one count.
  if (!project) project = current_project_or_fallback(ds);
  if (!project) return std::nullopt;
  // Repeated even for a bound label, since the fallback may have picked another project. It comes
  // before the window is made current, because a window becomes current together with its project.
  host::windows_rebind_label(ds.windows, window.label, project->id);
  if (window.focused) host::windows_set_current(ds.windows, window.label);
  return host::project_with_presence(*project);
}

// Tries the recorded current project, the project of the newest running session, the first listed
// project and then the home folder's. The listed step applies only when nothing runs: a running
// session whose project is not found leads straight to the home folder.
std::optional<state::Project> current_project_or_fallback(DesktopState& ds) {
  if (const auto& current = ds.windows.current_project) {
    for (const auto& p : ds.store.state.projects) {
      if (p.id == *current) return p;
    }
    auto it = ds.transient_projects.find(*current);
    // A saved project is accepted as it stands, but a transient one only while a window or a
    // session still names it.
    if (it != ds.transient_projects.end() && transient_in_use(ds, *current)) return it->second;
  }
  const state::TerminalSession* newest = nullptr;
  for (const auto& [id, live] : ds.sessions) {
    if (live.session.status != "running") continue;
    // With equal times the later one in iteration order wins: for created_at 5, 9, 9 the second 9
    // is taken.
    if (newest == nullptr || live.session.created_at >= newest->created_at) newest = &live.session;
  }
  if (newest != nullptr) {
    if (auto p = project_lookup(ds, newest->project_id)) return p;
  } else {
    auto listed = host::list_projects_ordered(ds);
    if (!listed.empty()) {
      if (auto p = project_lookup(ds, listed.front().id)) return p;
    }
  }
  auto home = home_transient_project(ds);
  // The error is dropped here; callers learn only that no project resulted.
  if (!home) return std::nullopt;
  return *home;
}

// ---- active session and pending focus ----

void windows_set_active_session(HostCore& core, const std::string& label,
                                const std::optional<std::string>& session_id) {
  // Copied out under the lock for the notice recall below; it stays false for an unknown session.
  bool pending = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    if (session_id) {
      auto it = ds.sessions.find(*session_id);
      if (it != ds.sessions.end()) {
        // Kept by project, whichever window made the choice. Clearing a window's session leaves
        // this entry alone.
        ds.selected_sessions[it->second.session.project_id] = *session_id;
        pending = it->second.notice_pending;
      }
    }
    host::windows_set_or_clear(ds.windows, label, session_id);
  }
  if (session_id) core.road.notices_recall_if_pending(core, *session_id, pending, false);
  core.road.broadcast_desktop_state(core);
}

void windows_set_pending_focus(HostCore& core, const std::string& label,
                               const std::string& project_id, const std::string& session_id,
                               bool pull) {
  const auto now = monotonic(core);
  NamedGuard guard(core.pending_focus_lock);
  core.pending_focus = host::PendingFocus{session_id, label, project_id, pull, now};
}

std::optional<FocusHandoff> windows_take_pending_focus(HostCore& core, const std::string& label) {
  const auto now = monotonic(core);
  NamedGuard guard(core.pending_focus_lock);
  auto& request = core.pending_focus;
  if (!request.session_id) return std::nullopt;
  // Age is checked before the label, so an expired request is dropped whichever window asks. At
  // 29.9 s it is still handed out, at exactly 30 s it is gone.
  if (now - request.created >= kPendingFocusLifetime) {
    request = host::PendingFocus{};
    return std::nullopt;
  }
  if (request.label != label) return std::nullopt;
  FocusHandoff out{std::move(request.project_id), std::move(*request.session_id), request.pull};
  // Needed because moving the string out leaves the optional set, so a second call would find a
  // request again.
  request = host::PendingFocus{};
  return out;
}

void emit_window_event(HostCore& core, const std::string& label, const std::string& event,
                       const FocusHandoff& handoff) {
  if (core.desktop_link) core.desktop_link->emit(label, event, to_json_value(handoff));
}

// ---- surfacing a session ----

void show_session_thread(HostCore& core, const std::string& reason, bool raise,
                         const std::string& project_id, const std::string& session_id) {
  // The label is looked up in a lock scope of its own and may be stale on return;
  // ensure_project_window checks it against the registry again before reusing it.
  const auto preferred = window_label_for_project(core, project_id);
  auto shown = ensure_project_window(core, project_id, true, preferred, host::kOriginUser);
  if (!shown) {
    if (state::sync_debug_enabled())
      log_openwin(fmt::format("{}: could not surface session {}: {}", reason, session_id, shown.error()));
    return;
  }
  const std::string& label = *shown;
  if (label == kHeadlessLabel) return;  // no window to surface it in; the project is pinned
  if (state::sync_debug_enabled())
    log_openwin(fmt::format("surfacing session in the open window {}", label));
  const bool had_focus = window_has_focus(core, label);
  // A pulled window without the system focus gets the session from the event alone.
  if (!raise || had_focus) windows_set_pending_focus(core, label, project_id, session_id, raise);
  window_mark_focused(core, label);
  // Sent after the request is stored, so a window that answers the event by asking for the
  // hand-off finds it in place.
  emit_window_event(core, label, "desktop-focus-session", FocusHandoff{project_id, session_id, raise});
}

void show_session_in_window(HostCore& core, const std::string& reason, bool raise,
                            const std::string& project_id, const std::string& session_id) {
  if (!core.desktop_link || !core.desktop_link->is_connected()) {
    // No app to show it in: start one that opens on the session.
    if (core.desktop_link) core.desktop_link->launch_client(session_id);
    return;
  }
  // The strong reference keeps the core alive for the detached thread. A core that no shared_ptr
  // owns yields none, and the work then runs on the calling thread.
  std::shared_ptr<HostCore> held = core.weak_from_this().lock();
  if (!held) {
    show_session_thread(core, reason, raise, project_id, session_id);
    return;
  }
  // Surfacing may block on a window build and pause between attempts, so the caller does not wait
  // for it. The strings are captured by value because the caller's may be gone before the thread
  // reads them.
  std::thread([held = std::move(held), reason, raise, project_id, session_id] {
    state::debug_set_thread_label(reason + "-show");
    show_session_thread(*held, reason, raise, project_id, session_id);
  }).detach();
}

}  // namespace pellora::sessions
