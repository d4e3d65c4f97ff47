#pragma once
// The hooks through which a session's output and input reach the parts of the host that react to
// them: broadcasts to windows and devices, notices, keep-awake, the activity tracker. Each hook has
// a neutral default that does nothing (or answers "nothing to do"); the part that owns it puts its
// own in place on the core before any session starts. Hooks run with no lock held unless their
// comment says otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/records/workspace_records.h"
#include "host/model/session_stream.h"
#include "wire/control.h"

namespace pellora::sessions {
struct LiveSession;
}

namespace pellora::host {

struct HostCore;

// A new activity state with the RFC 3339 text of when it began.
struct ActivityChange {
  state::Activity activity = state::Activity::Idle;
  std::string since;
};

// How input that looks like a reply to a terminal query is to be treated.
enum class ReplyClass : std::uint8_t { NotAReply, Answered, UnsolicitedReport, Stale };

// ---- what the output pump's hooks hand back ----

// A notification a program asked for in its output.
struct TerminalNotice {
  std::string title;
  std::string body;
};

// What the notice scan found in one chunk: its notices in order (the pump delivers the last) and
// the last clipboard write.
struct PumpNoticeScan {
  std::vector<TerminalNotice> notices;
  std::optional<std::string> clipboard;
};

// The terminal queries of one chunk that the host may answer, in order (each by its name), with
// the keyboard flags to report.
struct PumpHostQueries {
  std::vector<std::string> queries;
  std::uint32_t keyboard_flags = 0;
};

// A run that went from active to idle, with both RFC 3339 times.
struct CompletedRun {
  std::string started_at;
  std::string finished_at;
};

// What the activity step of a chunk works from.
struct PumpActivityInput {
  std::chrono::steady_clock::time_point now;
  std::uint64_t threshold_ms = 0;            // the completion threshold setting, snapped to its steps
  std::vector<std::uint32_t> shell_pids;     // of every live session
  std::vector<char> prompt_marks;            // the chunk's OSC 133 marks, in order
  std::vector<std::pair<std::uint8_t, std::uint8_t>> progress_reports;  // OSC 9;4 (state, value)
};

// What it changed: the record's activity (already stored on the record), whether the record's
// taskbar changed, a completed run with the title to announce it under, and whether the session is
// to be marked for attention.
struct PumpActivityOutcome {
  std::optional<ActivityChange> activity;
  bool taskbar_changed = false;
  std::optional<CompletedRun> completed;
  std::string completion_title;
  bool notice = false;
};

struct RoadSeams {
  // ---- broadcasts ----
  std::function<void(HostCore&, const std::string& session_id, const wire::GridEpoch&)>
      broadcast_session_grid = [](HostCore&, const std::string&, const wire::GridEpoch&) {};
  std::function<void(HostCore&, const std::string& session_id, const ActivityChange&)>
      broadcast_session_activity = [](HostCore&, const std::string&, const ActivityChange&) {};
  std::function<void(HostCore&, const std::string& session_id, const state::TaskbarProgress&,
                     const std::optional<std::string>& since)>
      broadcast_session_taskbar = [](HostCore&, const std::string&, const state::TaskbarProgress&,
                                     const std::optional<std::string>&) {};
  std::function<void(HostCore&, const std::string& project_id)> push_project_taskbar =
      [](HostCore&, const std::string&) {};
  std::function<void(HostCore&)> broadcast_desktop_state = [](HostCore&) {};

  // ---- sessions ----
  // A session's process ended with the code: its end-of-session steps.
  std::function<void(HostCore&, const std::string& session_id, std::uint32_t code)>
      handle_session_exit = [](HostCore&, const std::string&, std::uint32_t) {};

  // ---- keep-awake ----
  std::function<void(HostCore&)> keep_awake_rearm = [](HostCore&) {};
  std::function<void(HostCore&, bool busy)> keep_awake_set_busy = [](HostCore&, bool) {};
  // The want to keep the system awake because a session is active; true when the want changed.
  std::function<bool(HostCore&, bool active)> keep_awake_set_active = [](HostCore&, bool) {
    return false;
  };

  // ---- input ----
  // Classifies input against the session's outstanding terminal queries ("desktop state" held).
  std::function<ReplyClass(HostCore&, const std::string& session_id, std::string_view bytes)>
      input_classify_reply = [](HostCore&, const std::string&, std::string_view) {
        return ReplyClass::NotAReply;
      };
  // The activity tracker's answer to an Enter ("desktop state" held).
  std::function<std::optional<ActivityChange>(HostCore&, const std::string& session_id)>
      activity_note_input = [](HostCore&, const std::string&) -> std::optional<ActivityChange> {
    return std::nullopt;
  };
  // Recalls a session's outstanding notices when the user turned to it.
  std::function<void(HostCore&, const std::string& session_id, bool notice_pending, bool changed)>
      notices_recall_if_pending = [](HostCore&, const std::string&, bool, bool) {};

  // ---- the output pump ----
  // Those marked "held" run with "desktop state" held and may change the live session.
  // The launch-marker step: the chunk to go on with, possibly cut (held).
  std::function<std::string(HostCore&, sessions::LiveSession&, std::string chunk)>
      launcher_watch_output = [](HostCore&, sessions::LiveSession&, std::string chunk) {
        return chunk;
      };
  // The full-screen scan of a chunk: a change of level, or none. It may also report a full clear of
  // the screen in the chunk through the scanner's `clear_seen` (held).
  std::function<std::optional<stream::TuiVerdict>(HostCore&, sessions::LiveSession&,
                                                   std::string_view chunk,
                                                   std::chrono::steady_clock::time_point now)>
      tui_scan = [](HostCore&, sessions::LiveSession&, std::string_view,
                    std::chrono::steady_clock::time_point) -> std::optional<stream::TuiVerdict> {
    return std::nullopt;
  };
  // Terminal notices and clipboard writes in a chunk (held).
  std::function<PumpNoticeScan(HostCore&, sessions::LiveSession&, std::string_view chunk)>
      terminal_notices_scan = [](HostCore&, sessions::LiveSession&, std::string_view) {
        return PumpNoticeScan{};
      };
  // Counts the chunk's queries for stale replies and collects those of the sent text that the
  // host may answer (held).
  std::function<PumpHostQueries(HostCore&, sessions::LiveSession&, std::string_view chunk,
                                std::string_view sent, std::chrono::steady_clock::time_point now)>
      host_replies_scan = [](HostCore&, sessions::LiveSession&, std::string_view, std::string_view,
                             std::chrono::steady_clock::time_point) { return PumpHostQueries{}; };
  // The host's answer to one query, for a colour scheme id and the dark flag; none to skip it.
  std::function<std::optional<std::string>(const std::string& query, const std::string& scheme_id,
                                           bool dark, std::uint32_t keyboard_flags)>
      host_reply_text = [](const std::string&, const std::string&, bool,
                           std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
  // A new working directory reported in the session's tail text (held).
  std::function<std::optional<std::string>(HostCore&, sessions::LiveSession&)> cwd_report_scan =
      [](HostCore&, sessions::LiveSession&) -> std::optional<std::string> { return std::nullopt; };
  // Follows a new working directory.
  std::function<void(HostCore&, const std::string& session_id, const std::string& cwd)>
      cwd_follow_apply = [](HostCore&, const std::string&, const std::string&) {};
  // Activity, taskbar progress and the completion test for one chunk (held).
  std::function<PumpActivityOutcome(HostCore&, sessions::LiveSession&, const PumpActivityInput&)>
      session_activity_step = [](HostCore&, sessions::LiveSession&, const PumpActivityInput&) {
        return PumpActivityOutcome{};
      };
  // Delivers the last terminal notice of a chunk.
  std::function<void(HostCore&, const std::string& session_id, const TerminalNotice&)>
      terminal_notice_deliver = [](HostCore&, const std::string&, const TerminalNotice&) {};
  // Forwards a clipboard write to the devices.
  std::function<void(HostCore&, const std::string& session_id, const std::string& text)>
      clipboard_deliver = [](HostCore&, const std::string&, const std::string&) {};
  // Announces a completed run.
  std::function<void(HostCore&, const std::string& session_id, const std::string& project_id,
                     const std::string& title, const CompletedRun&)>
      announce_session_completion = [](HostCore&, const std::string&, const std::string&,
                                       const std::string&, const CompletedRun&) {};
};

}  // namespace pellora::host
