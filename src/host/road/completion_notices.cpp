/*
 * Decides who hears about a finished run or a program's notification and sends it there.
 * announce_session_completion copies what it needs from the desktop state, stops if the session's
 * program notified recently, offers the run to the paired devices, and then hands the same notice
 * to desktop_completion_notice. That function sends an event to the chosen windows and, with no
 * window to choose, shows a toast through a replaceable sink. The helpers that take a DesktopState
 * acquire no lock and rely on the caller's; the two functions that take the HostCore acquire it
 * themselves and do their sending after releasing it.
 */
#include "host/road/completion_notices.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/named_lock.h"
#include "host/model/pty_session.h"
#include "host/records/host_helpers.h"
#include "host/records/text_trim.h"
#include "host/road/activity.h"
#include "host/road/notice_outbox.h"
#include "host/store/state_file.h"

namespace pellora::host {

namespace {

void debug_completion(const std::string& message) {
  if (state::sync_debug_enabled()) state::debug_log("completion", message);
}

std::string trimmed(std::string_view text) {
  return std::string(state::trim_white_space(text, state::WhiteSpace::unicode));
}

}  // namespace

std::function<void(const std::string&, const std::string&, const std::string&)>&
toast_show_completion_sink() {
  // A function-local static returned by reference, so assigning to the result replaces the sink
  // for later toasts. Until then a toast ends up as a debug line.
  static std::function<void(const std::string&, const std::string&, const std::string&)> sink =
      [](const std::string&, const std::string& heading, const std::string& line) {
        debug_completion(fmt::format("toast: {}", heading + " / " + line));
      };
  return sink;
}

std::pair<std::string, std::string> completion_toast_texts(std::string_view project_name,
                                                           std::string_view session_title,
                                                           std::string_view title,
                                                           const std::optional<std::string>& body) {
  // Trimming comes first so that a name of nothing but white space takes the same fallback as an
  // empty one. Project "api", session "build" and title "make" without a body give "api - build"
  // and "make finished"; with the body "2 errors" the line is "make: 2 errors".
  const std::string project = trimmed(project_name);
  const std::string session = trimmed(session_title);
  const std::string notice_title = trimmed(title);
  const std::string notice_body = body ? trimmed(*body) : std::string();
  std::string heading = project.empty() ? "A project" : project;
  if (!session.empty()) heading += " - " + session;
  std::string line;
  if (!notice_body.empty()) {
    // A title that repeats the body is dropped, otherwise the same text would appear twice in the
    // line.
    line = notice_title.empty() || notice_title == notice_body
               ? notice_body
               : notice_title + ": " + notice_body;
  } else {
    line = notice_title.empty() ? "A process finished" : notice_title + " finished";
  }
  return {heading, line};
}

std::vector<std::string> completion_notice_windows(const DesktopState& desktop,
                                                   const std::string& session_id) {
  const auto& registry = desktop.windows;
  std::vector<std::string> labels(registry.focused_labels.begin(), registry.focused_labels.end());
  // Each fallback runs only while the list is still empty, so a focused window takes the notice
  // even when it does not show the session.
  if (labels.empty()) {
    for (const auto& [label, sessions] : registry.attached_sessions) {
      if (sessions.count(session_id) != 0) labels.push_back(label);
    }
  }
  if (labels.empty()) {
    if (auto current = windows_current_or_first(registry)) labels.push_back(*current);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first; a label left in
  // twice would get the event twice.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

SessionNoticeNames session_notice_names(const DesktopState& desktop, const std::string& project_id,
                                        const std::string& session_id) {
  SessionNoticeNames names;
  for (const auto& project : desktop.store.state.projects) {
    if (project.id == project_id) names.project = project.name;
  }
  if (auto s = desktop.sessions.find(session_id); s != desktop.sessions.end()) {
    names.session = s->second.session.title;
  }
  return names;
}

bool session_recently_active(const DesktopState& desktop, const std::string& session_id,
                             std::chrono::steady_clock::time_point now) {
  auto found = desktop.sessions.find(session_id);
  if (found == desktop.sessions.end()) return false;
  const auto& last = found->second.notices.last_notice_at;
  // A `now` earlier than the stored time counts as not recent. The limit is exclusive: 9.9 s after
  // the notification is recent, exactly 10 s is not.
  return last && now >= *last && now - *last < std::chrono::seconds(10);
}

void desktop_completion_notice(HostCore& core, const CompletionNotice& notice) {
  std::vector<std::string> windows;
  bool enabled = false;
  std::string project_name;
  std::string session_title;
  {
    // Windows, setting and names are read under one hold of the lock and copied out, so the emits
    // and the toast below run without it.
    NamedGuard guard(core.desktop_state_lock);
    const auto& desktop = core.desktop_state;
    windows = completion_notice_windows(desktop, notice.session_id);
    const auto& settings = desktop.store.state.settings;
    // The body tells the two kinds of notice apart and so picks the setting. The setting governs
    // the toast alone; windows get the event whatever it says.
    enabled = notice.body ? settings.forward_terminal_notices : settings.completion_notice_enabled;
    auto names = session_notice_names(desktop, notice.project_id, notice.session_id);
    project_name = std::move(names.project);
    session_title = std::move(names.session);
  }
  debug_completion(fmt::format("desktop notice session={} terminal={} windows={}",
                               notice.session_id, notice.body.has_value(), windows.size()));
  if (!windows.empty()) {
    nlohmann::json payload = {{"noticeId", notice.notice_id},   {"sessionId", notice.session_id},
                              {"projectId", notice.project_id}, {"title", notice.title},
                              {"startedAt", notice.started_at}, {"finishedAt", notice.finished_at}};
    // The key is absent, not null, for a completed run.
    if (notice.body) payload["body"] = *notice.body;
    for (const auto& label : windows) {
      // dump throws on text that is not valid UTF-8, which a title or body can contain. Trying it
      // here turns that into a log line and a skipped window instead of an exception leaving the
      // function.
      try {
        (void)payload.dump();
      } catch (const nlohmann::json::exception& e) {
        state::debug_log_echo("openwin", fmt::format("could not serialize {} for {}: {}",
                                                     "desktop-completion", label, e.what()));
        continue;
      }
      core.desktop_link->emit(label, "desktop-completion", payload);
    }
    // Having chosen any window rules out the toast.
    return;
  }
  if (!enabled) return;
  const auto [heading, line] =
      completion_toast_texts(project_name, session_title, notice.title, notice.body);
  toast_show_completion_sink()(notice.session_id, heading, line);
}

void announce_session_completion(HostCore& core, const std::string& session_id,
                                 const std::string& project_id, const std::string& title,
                                 const CompletedRun& run) {
  bool recent_terminal_notice = false;
  bool to_devices = false;
  std::uint64_t threshold_ms = 0;
  std::vector<std::string> devices;
  {
    // The guard's scope must end before desktop_completion_notice is called, since that acquires
    // the same lock.
    NamedGuard guard(core.desktop_state_lock);
    devices = paired_device_ids(core.desktop_state);
    const auto& settings = core.desktop_state.store.state.settings;
    to_devices = settings.mobile_completion_notice_enabled;
    threshold_ms = completion_threshold_ms(settings);
    recent_terminal_notice =
        session_recently_active(core.desktop_state, session_id, core.monotonic_now());
  }
  // The program has already spoken for itself, so neither the devices nor the desktop hear of this
  // run.
  if (recent_terminal_notice) {
    debug_completion(
        fmt::format("broadcast session={} skipped reason=terminal-notice", session_id));
    return;
  }
  // The empty body marks this as a completed run for the setting and the wording further on. One
  // notice id serves both the devices and the desktop.
  CompletionNotice notice{state::new_uuid_v4(), session_id, project_id, title,
                          run.started_at,       run.finished_at, std::nullopt};
  std::size_t queued = 0;
  if (to_devices) {
    // Recent desktop input, judged against the completion threshold, holds back only the device
    // notice; the desktop notice still goes out.
    if (!desktop_input_recent(core, threshold_ms)) {
      queued = notices_queue_completion(core, devices, notice);
    } else {
      debug_completion(
          fmt::format("broadcast session={} mobile skipped reason=desktop-active", session_id));
    }
  }
  // Runs even when this run queued nothing.
  const std::size_t sent = notices_flush_outbox(core, true);
  debug_completion(fmt::format("broadcast session={} project={} run={}..{} queued={} sent={}",
                               session_id, project_id, run.started_at, run.finished_at, queued,
                               sent));
  desktop_completion_notice(core, notice);
}

void completion_road_install(RoadSeams& road) {
  road.announce_session_completion = [](HostCore& core, const std::string& session_id,
                                        const std::string& project_id, const std::string& title,
                                        const CompletedRun& run) {
    announce_session_completion(core, session_id, project_id, title, run);
  };
}

}  // namespace pellora::host
