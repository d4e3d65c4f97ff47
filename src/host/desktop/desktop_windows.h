#pragma once
// The desktop app's windows as the host keeps them: reactions to the app's focus, blur and close
// reports, the window bound to each project, the current project with its fallbacks, each window's
// active session, the one pending request to focus a session in a window that is still starting,
// and the step that makes a window show a project.
//
// Registry changes happen under "desktop state", the pending focus request under "pending focus",
// never both at once. Nothing talks to the desktop link, broadcasts or cleans up sessions while
// "desktop state" is held. Functions taking a DesktopState expect the caller to hold it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/desktop/project_windows.h"
#include "host/records/workspace_records.h"
#include "platform/expected.h"
#include "wire/ui_messages.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::sessions {

// A pending focus request lives this long.
inline constexpr std::chrono::seconds kPendingFocusLifetime{30};

// The hand-off record of "desktop-focus-session" and of `take_focus_session`.
struct FocusHandoff {
  std::string project_id;
  std::string session_id;
  bool pull = false;
  bool operator==(const FocusHandoff&) const = default;
};
// {"projectId", "pull", "sessionId"}.
nlohmann::json to_json_value(const FocusHandoff& handoff);

// A window the app reports when it connects.
using ClientWindow = wire::ClientWindow;

// ---- reports of the app ----

// A registered window gained focus: it becomes current with its project. Unknown labels: nothing.
void window_mark_focused(host::HostCore& core, const std::string& label);
void window_mark_blurred(host::HostCore& core, const std::string& label);
bool window_has_focus(host::HostCore& core, const std::string& label);
// Whether the window bound to the project has focus ("desktop state" held).
bool window_has_project_focus(const host::DesktopState& ds, const std::string& project_id);
// The window bound to the project, else the current window, else any registered one.
std::optional<std::string> window_label_for_project(host::HostCore& core,
                                                    const std::string& project_id);
// Forgets a window (a window that could not be built).
void window_forget(host::HostCore& core, const std::string& label);
// A window closed: forgets it (keeping its project as the current one when it was current), drops
// its viewports from every session with the grid changes broadcast, and cleans up its project.
void window_closed_unregister(host::HostCore& core, const std::string& label);

// Binds a window the app reports to a project: its registered one, else the reported one, else the
// current project or its fallback ("desktop state" held). Nothing when no project results.
std::optional<state::Project> resolve_window_project(host::DesktopState& ds,
                                                     const ClientWindow& window);
// The project treated as current ("desktop state" held); may make the home folder's project.
std::optional<state::Project> current_project_or_fallback(host::DesktopState& ds);

// ---- active session and pending focus ----

// Records the window's active session (clears it without one), marks the session's project's last
// active session, tells the notices that it was viewed and broadcasts the desktop state.
void windows_set_active_session(host::HostCore& core, const std::string& label,
                                const std::optional<std::string>& session_id);
// Replaces any pending request, stamped with the core's monotonic clock.
void windows_set_pending_focus(host::HostCore& core, const std::string& label,
                               const std::string& project_id, const std::string& session_id,
                               bool pull);
// The request for this label, handed out once and only within 30 s; a request for another label
// stays.
std::optional<FocusHandoff> windows_take_pending_focus(host::HostCore& core,
                                                       const std::string& label);
// Emits a named event with the record to one window.
void emit_window_event(host::HostCore& core, const std::string& label, const std::string& event,
                       const FocusHandoff& handoff);

// ---- surfacing a session ----

// Brings a session before the user: finds or binds the project's window, records the pending focus
// for the session (left out when `raise` asks to pull a window that lacks the focus), marks the
// window focused and sends it "desktop-focus-session". Runs on the calling thread.
void show_session_thread(host::HostCore& core, const std::string& reason, bool raise,
                         const std::string& project_id, const std::string& session_id);
// Runs show_session_thread on a short thread named after the reason followed by "-show" (the
// kernel keeps 15 bytes of it). With no desktop app connected it starts the app focused on the
// session instead, on the calling thread.
void show_session_in_window(host::HostCore& core, const std::string& reason, bool raise,
                            const std::string& project_id, const std::string& session_id);

}  // namespace pellora::sessions
