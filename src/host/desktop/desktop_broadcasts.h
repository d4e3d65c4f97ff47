#pragma once
// The pushes that tell windows and devices what changed: the whole desktop state (each registered
// window that the app has open gets its own view, each authenticated device a snapshot), and the
// narrow per-session pushes of activity, taskbar progress and grid changes, plus a project's
// aggregated taskbar state on its window's taskbar button.
//
// Every push runs on the caller's thread; callers hold none of "desktop state", "remote clients"
// or "bridge state". A client or window that has gone is skipped silently.

#include <functional>
#include <optional>
#include <string>

#include "host/core/road_seams.h"
#include "host/records/workspace_records.h"
#include "wire/control.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::sessions {

void broadcast_desktop_state(host::HostCore& core);
void broadcast_session_activity(host::HostCore& core, const std::string& session_id,
                                const host::ActivityChange& change);
void broadcast_session_taskbar(host::HostCore& core, const std::string& session_id,
                               const state::TaskbarProgress& taskbar,
                               const std::optional<std::string>& since);
// Only to the devices that attached the session and the windows it is attached in.
void broadcast_session_grid_to_viewers(host::HostCore& core, const std::string& session_id,
                                       const wire::GridEpoch& grid);
void push_project_taskbar(host::HostCore& core, const std::string& project_id);

// The project's taskbar state over its live sessions ("desktop state" held): the session that
// turned busy last decides; without any busy instant the most urgent state (error, paused, value,
// indeterminate, clear); no session gives clear.
state::TaskbarProgress project_taskbar_aggregate(const host::DesktopState& ds,
                                                 const std::string& project_id);

// The window's taskbar button: a state to show, or none to clear it. The desktop link carries no
// taskbar operation yet, so the default does nothing; the UI side puts its own in place.
using TaskbarButtonSink =
    std::function<void(host::HostCore&, const std::string& label,
                       const std::optional<state::TaskbarProgress>& shown)>;
TaskbarButtonSink& taskbar_button_sink();

// Puts the five pushes in place of the road's neutral hooks.
void broadcasts_install(host::RoadSeams& road);

}  // namespace pellora::sessions
