#pragma once
// The desktop side of every notice, a finished long command or a notification a program printed:
// the "desktop-completion" event to the windows that should see it, or a toast when no window is
// open; and the announcement of a completed run.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/core/host_core.h"
#include "host/core/road_seams.h"

namespace pellora::host {

// One notice: a completed run (no body) or a program's notification (with its body).
struct CompletionNotice {
  std::string notice_id;
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> body;
};

// The toast's heading and line for a notice of a session titled `session_title` in the project
// named `project_name`.
std::pair<std::string, std::string> completion_toast_texts(std::string_view project_name,
                                                           std::string_view session_title,
                                                           std::string_view title,
                                                           const std::optional<std::string>& body);

// The windows a notice goes to ("desktop state" held): the focused ones; else those that show the
// session; else the current window, else the first registered; sorted.
std::vector<std::string> completion_notice_windows(const DesktopState& desktop,
                                                   const std::string& session_id);

// The names a notice about a session shows ("desktop state" held): the name of the project with
// that id and the title of the live session with that id, each empty when there is none.
struct SessionNoticeNames {
  std::string project;
  std::string session;
};
SessionNoticeNames session_notice_names(const DesktopState& desktop, const std::string& project_id,
                                        const std::string& session_id);

// True when the live session's program forwarded a notification less than 10 whole seconds before
// `now` ("desktop state" held); false for an unknown session or one that never sent any.
bool session_recently_active(const DesktopState& desktop, const std::string& session_id,
                             std::chrono::steady_clock::time_point now);

// The event to the chosen windows, or the toast when there are none and the setting allows it.
void desktop_completion_notice(HostCore& core, const CompletionNotice& notice);

// A completed run, unless the session's program forwarded a notification of its own less than
// 10 s ago.
void announce_session_completion(HostCore& core, const std::string& session_id,
                                 const std::string& project_id, const std::string& title,
                                 const CompletedRun& run);

// The toast sink: shows a heading and a line for a session; by default it writes them to the
// debug log. Set where the host is assembled.
std::function<void(const std::string& session_id, const std::string& heading,
                   const std::string& line)>&
toast_show_completion_sink();

// Puts the completion announcement in the road's hook.
void completion_road_install(RoadSeams& road);

}  // namespace pellora::host
