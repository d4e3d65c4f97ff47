#pragma once
// The host core's reactions to the desktop app: when an app links (its windows retitled or
// destroyed, their projects' taskbar state pushed, windows reopened or the start windows opened, the
// pin cleared, a session focused, the state broadcast), when it leaves (a project pinned for the time
// without an app, its windows unregistered), and to its focus, close and geometry reports. Also the
// window steps the session operations and the taskbar pushes reach through their seams, filled with
// the desktop link's window operations.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/link/pipe_link.h"
#include "wire/ui_messages.h"

namespace pellora::host {

struct HostCore;

void desktop_client_connected(const std::shared_ptr<HostCore>& core,
                              const std::vector<wire::ClientWindow>& windows,
                              const std::vector<wire::ReopenWindow>& reopen,
                              const std::optional<std::string>& focus_session);

void desktop_client_left(const std::shared_ptr<HostCore>& core, const std::vector<std::string>& labels);

// Shows the live session in its project's window; without one, the current window.
void desktop_focus_session_window(HostCore& core, const std::string& reason,
                                  const std::string& session_id);

// Brings the current window (else any registered one) forward: unminimize, show, focus. Without
// one the app has, the current project gets a window. Nothing without an app.
void windows_show_current(HostCore& core);

// Records a geometry sample as the stored window geometry (scaled to logical pixels; a maximized
// window keeps its restored size, a minimized one changes nothing). A failed save is only logged.
void window_geometry_observe(HostCore& core, const wire::ObservedWindow& observed);

// The hooks of the link, wired to the functions above and the window registry.
DesktopClientHooks desktop_client_hooks();

}  // namespace pellora::host
