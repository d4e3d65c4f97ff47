/*
 * Sends state changes of the host to its two audiences, the desktop windows through the desktop
 * link and the authenticated remote clients as text messages. The broadcasts share one pattern:
 * the recipients' ids are copied while a lock is held, and the sending happens after its release.
 * Full state, activity and taskbar changes go to all registered windows and authenticated clients,
 * while grid changes go only to those attached to the session. Separately, push_project_taskbar
 * condenses a project's sessions into one progress value and hands it to a replaceable sink.
 * broadcasts_install exposes these functions as hooks on the road.
 */
#include "host/desktop/desktop_broadcasts.h"

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "host/view/desktop_view.h"
#include "host/core/host_core.h"
#include "host/records/record_json.h"
#include "host/road/session_taskbar.h"
#include "host/view/snapshot.h"
#include "host/remote/remote_clients.h"
#include "host/remote/server_message.h"

namespace pellora::sessions {

using host::HostCore;
using host::NamedGuard;

namespace {

// A client counts as authenticated once its entry has a device id. The ids are copies, so a client
// may be gone by the time something is sent to it.
std::vector<std::string> authenticated_clients(HostCore& core) {
  std::vector<std::string> ids;
  NamedGuard guard(core.remote_clients_lock);
  for (const auto& [id, entry] : core.remote_clients.by_client_id) {
    if (entry.device_id) ids.push_back(id);
  }
  return ids;
}

// Lists labels from the registry, not from the desktop link; a label can be here without the link
// having that window.
std::vector<std::string> registered_windows(HostCore& core) {
  std::vector<std::string> labels;
  NamedGuard guard(core.desktop_state_lock);
  for (const auto& [label, project] : core.desktop_state.windows.project_by_label) {
    labels.push_back(label);
  }
  return labels;
}

// Does nothing when there is no desktop link, so callers need not check for one.
void emit(HostCore& core, const std::string& label, const std::string& event,
          const nlohmann::json& payload) {
  if (core.desktop_link) core.desktop_link->emit(label, event, payload);
}

// Takes finished text, so a message is serialized once however many clients receive it.
void send_all(HostCore& core, const std::vector<std::string>& clients, const std::string& text) {
  for (const auto& id : clients) remote::send_text_to_remote_client(core, id, text);
}

// The lower rank wins in project_taskbar_aggregate: Error comes before Paused, then Value, then
// Indeterminate, and anything else, such as Clear, comes last.
int taskbar_rank(state::TaskbarState s) {
  switch (s) {
    case state::TaskbarState::Error:
      return 0;
    case state::TaskbarState::Paused:
      return 1;
    case state::TaskbarState::Value:
      return 2;
    case state::TaskbarState::Indeterminate:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

// Returns a reference to the one shared sink, so assigning to it replaces the sink for all later
// pushes. Until then a push ends in a function that does nothing.
TaskbarButtonSink& taskbar_button_sink() {
  static TaskbarButtonSink sink = [](HostCore&, const std::string&,
                                     const std::optional<state::TaskbarProgress>&) {};
  return sink;
}

// Windows and clients are served differently: a view is built for each window by its label, while
// all clients get the same snapshot.
void broadcast_desktop_state(HostCore& core) {
  const bool debug = state::sync_debug_enabled();
  const auto started = std::chrono::steady_clock::now();
  if (debug) state::debug_log("lock", "broadcast enter");
  // Checked before any view is built, so no work is done for a desktop that is not connected.
  if (core.desktop_link && core.desktop_link->is_connected()) {
    for (const auto& label : registered_windows(core)) {
      if (!core.desktop_link->has_window(label)) continue;
      auto view = host::state_for_window(core, label);
      emit(core, label, "desktop-state", state::to_value(view));
    }
  }
  const auto clients = authenticated_clients(core);
  // Building and encoding a snapshot is skipped when nobody would receive it.
  if (!clients.empty()) {
    auto snapshot = host::state_build_snapshot(core);
    send_all(core, clients,
             remote::server_message_text(
                 remote::SnapshotPush{std::nullopt, host::to_ordered_json(snapshot)}));
  }
  // Uses the flag read at the start, so an enter line always gets its exit line even if debugging
  // is switched off in between.
  if (debug) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    state::debug_log("lock", fmt::format("broadcast exit ({}ms)", ms));
  }
}

// Goes to every registered window and authenticated client, whether or not they show the session;
// compare broadcast_session_grid_to_viewers.
void broadcast_session_activity(HostCore& core, const std::string& session_id,
                                const host::ActivityChange& change) {
  const auto clients = authenticated_clients(core);
  const std::string activity(state::activity_name(change.activity));
  send_all(core, clients,
           remote::server_message_text(remote::SessionActivity{session_id, change.activity, change.since}));
  const auto windows = registered_windows(core);
  if (state::sync_debug_enabled()) {
    state::debug_log("activity", fmt::format("broadcast session={} activity={} clients={}",
                                             session_id, activity, clients.size()));
  }
  const nlohmann::json payload{{"sessionId", session_id}, {"activity", activity}, {"since", change.since}};
  for (const auto& label : windows) emit(core, label, "desktop-activity", payload);
}

// A missing start time is sent as an empty string to clients and windows alike, so the "since"
// field is present in every message.
void broadcast_session_taskbar(HostCore& core, const std::string& session_id,
                               const state::TaskbarProgress& taskbar,
                               const std::optional<std::string>& since) {
  const auto clients = authenticated_clients(core);
  send_all(core, clients,
           remote::server_message_text(remote::SessionTaskbar{session_id, taskbar, since.value_or("")}));
  const auto windows = registered_windows(core);
  if (state::sync_debug_enabled()) {
    state::debug_log("taskbar", fmt::format("broadcast session={} taskbar={} clients={}", session_id,
                                            state::taskbar_state_name(taskbar.state),
                                            clients.size()));
  }
  const nlohmann::json payload{{"sessionId", session_id},
                               {"taskbar", state::to_value(taskbar)},
                               {"since", since.value_or("")}};
  for (const auto& label : windows) emit(core, label, "desktop-taskbar", payload);
}

// Only viewers are told: the clients attached to the session, and the windows whose attached set
// contains it. The offset travels with the new size in both messages.
void broadcast_session_grid_to_viewers(HostCore& core, const std::string& session_id,
                                       const wire::GridEpoch& grid) {
  const auto clients = remote::remote_clients_attached_to(core, session_id);
  send_all(core, clients,
           remote::server_message_text(remote::SessionGrid{session_id, grid.cols, grid.rows, grid.offset}));
  std::vector<std::string> windows;
  {
    NamedGuard guard(core.desktop_state_lock);
    // attached_sessions is keyed by label, so finding the windows of one session means going
    // through all of them, under the lock.
    for (const auto& [label, ids] : core.desktop_state.windows.attached_sessions) {
      if (ids.count(session_id) != 0) windows.push_back(label);
    }
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("grid", fmt::format("broadcast session={} new={}x{} at_offset={} clients={} windows={}",
                                         session_id, grid.cols, grid.rows, grid.offset,
                                         clients.size(), windows.size()));
  }
  const nlohmann::json payload{
      {"sessionId", session_id}, {"cols", grid.cols}, {"rows", grid.rows}, {"offset", grid.offset}};
  for (const auto& label : windows) emit(core, label, "desktop-grid", payload);
}

// The session with the latest busy instant decides, whatever its rank; rank counts only when no
// session of the project has such an instant. Example: A shows Error without an instant and B
// shows Value with one, so the result is Value. If neither had one, Error with rank 0 would beat
// Value with rank 2. The caller must hold the desktop state lock.
state::TaskbarProgress project_taskbar_aggregate(const host::DesktopState& ds,
                                                 const std::string& project_id) {
  std::optional<state::TaskbarProgress> by_instant;
  std::optional<std::chrono::steady_clock::time_point> latest;
  std::optional<state::TaskbarProgress> by_rank;
  for (const auto& [id, live] : ds.sessions) {
    if (live.session.project_id != project_id) continue;
    const auto shown = host::taskbar_effective(live.taskbar_tracker);
    // The comparison is strict, so of two equal instants the one met first stays.
    if (const auto& at = live.taskbar_tracker.last_busy_at; at && (!latest || *at > *latest)) {
      latest = at;
      by_instant = shown;
    }
    if (!by_rank || taskbar_rank(shown.state) < taskbar_rank(by_rank->state)) by_rank = shown;
  }
  if (by_instant) return *by_instant;
  // A project without sessions yields a default-constructed progress.
  return by_rank.value_or(state::TaskbarProgress{});
}

// Finds the window, then works out the value, under two separate holds of the lock; the desktop
// link is asked in between with the lock released. The label comes from windows_label_for_key, so
// a project without a window of its own is pushed to the current or first one.
void push_project_taskbar(HostCore& core, const std::string& project_id) {
  const bool debug = state::sync_debug_enabled();
  std::optional<std::string> label;
  {
    NamedGuard guard(core.desktop_state_lock);
    label = host::windows_label_for_key(core.desktop_state.windows, project_id);
  }
  if (!label) {
    if (debug) state::debug_log("taskbar", fmt::format("no window for project={}: nothing to push", project_id));
    return;
  }
  if (!core.desktop_link || !core.desktop_link->has_window(*label)) {
    if (debug) state::debug_log("taskbar", fmt::format("window {} is not registered: nothing to push", *label));
    return;
  }
  state::TaskbarProgress shown;
  {
    NamedGuard guard(core.desktop_state_lock);
    shown = project_taskbar_aggregate(core.desktop_state, project_id);
  }
  if (debug) {
    state::debug_log("taskbar", fmt::format("push window={} project={} state={}", *label, project_id,
                                            state::taskbar_state_name(shown.state)));
  }
  // Clear reaches the sink as nullopt, so a sink sees a value only when there is something to
  // show.
  if (shown.state == state::TaskbarState::Clear) {
    taskbar_button_sink()(core, *label, std::nullopt);
  } else {
    // An indeterminate state has no amount, so the sink gets 0 instead of whatever number the
    // session last reported.
    if (shown.state == state::TaskbarState::Indeterminate) shown.progress = 0;
    taskbar_button_sink()(core, *label, shown);
  }
}

// The lambdas capture nothing and get the core with each call, so installing needs no core.
// adopt_console_session reaches the state broadcast through its hook, while cwd_follow_apply calls
// the functions here directly.
void broadcasts_install(host::RoadSeams& road) {
  road.broadcast_desktop_state = [](HostCore& core) { broadcast_desktop_state(core); };
  road.broadcast_session_activity = [](HostCore& core, const std::string& id,
                                       const host::ActivityChange& change) {
    broadcast_session_activity(core, id, change);
  };
  road.broadcast_session_taskbar = [](HostCore& core, const std::string& id,
                                      const state::TaskbarProgress& taskbar,
                                      const std::optional<std::string>& since) {
    broadcast_session_taskbar(core, id, taskbar, since);
  };
  road.broadcast_session_grid = [](HostCore& core, const std::string& id,
                                   const wire::GridEpoch& grid) {
    broadcast_session_grid_to_viewers(core, id, grid);
  };
  road.push_project_taskbar = [](HostCore& core, const std::string& project_id) {
    push_project_taskbar(core, project_id);
  };
}

}  // namespace pellora::sessions
