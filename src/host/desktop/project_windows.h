#pragma once
// Making a desktop window show a project: reusing the one window (closing the untouched terminals
// the host opened in the project it leaves), surfacing the project's own window, or having the app
// build a fresh one; the quiet form for sessions made in the background; the desktop operation that
// opens a project; the setting that gives each project a window of its own; and the placement a
// new window is proposed.
//
// None of them holds "desktop state" while it talks to the desktop link, closes sessions or
// broadcasts; each step reads the registry again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/expected.h"
#include "wire/ui_messages.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// A fresh window is tried this many times, this long apart.
inline constexpr int kFreshWindowTries = 3;
inline constexpr std::chrono::milliseconds kFreshWindowPause{400};

// The label given back when no desktop app is connected.
inline constexpr const char* kHeadlessLabel = "headless";

// The pause between tries; none puts back the real sleep (tests count instead of waiting).
void project_windows_set_pause(std::function<void(std::chrono::milliseconds)> pause);

// "terminal-" and a random UUID.
std::string new_window_label();

// The placement proposed for a new window from the stored geometry: none stored gives 1320 x 820
// with no position; else its position and at least 680 x 560, maximized only when allowed.
wire::Placement window_placement_for_open(host::HostCore& core, bool allow_maximized);

// The window that now shows the project. No app: the project is pinned, "headless". Otherwise the
// reusable window (with the setting off: the preferred, current or any registered window), else the
// project's own window, else a fresh one (3 tries, 400 ms apart). The origin is recorded for the
// window it ends on. "Project not found." for an unknown id; a failed show, focus or build is
// returned.
Expected<std::string> ensure_project_window(host::HostCore& core, const std::string& project_id,
                                            bool focus,
                                            const std::optional<std::string>& preferred_label,
                                            std::uint8_t origin);

// With the setting on, no window for the project and at least one window open: builds a visible,
// unfocused window for it (origin Host), once. Otherwise nothing.
Status<> ensure_project_window_quiet(host::HostCore& core, const std::string& project_id);

// The desktop operation `open_project`: starts an auto tab when the project has no running session
// and its folder is there, then shows the project in a window, the calling one preferred.
Status<> open_project_auto(host::HostCore& core, const std::string& project_id,
                           const std::string& label, std::uint16_t cols, std::uint16_t rows);

// The desktop operation `set_open_projects_in_new_windows`: stores the setting; turning it off
// destroys every registered window but one (the calling one when registered).
Status<> set_open_projects_in_new_windows(host::HostCore& core, bool enabled,
                                          const std::string& label);

}  // namespace pellora::sessions
