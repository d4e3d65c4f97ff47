#pragma once
// The hooks through which a session's output and input reach the parts of the host that react to
// them: broadcasts to windows and devices, notices, keep-awake, the activity tracker. Each hook has
// a neutral default that does nothing (or answers "nothing to do"); the part that owns it puts its
// own in place on the core before any session starts. Hooks run with no lock held unless their
// comment says otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/state/workspace_records.h"
#include "wire/control.h"

namespace pellora::host {

struct HostCore;

// A new activity state with the RFC 3339 text of when it began.
struct ActivityChange {
  state::Activity activity = state::Activity::Idle;
  std::string since;
};

// How input that looks like a reply to a terminal query is to be treated.
enum class ReplyClass : std::uint8_t { NotAReply, Answered, UnsolicitedReport, Stale };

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

  // ---- keep-awake ----
  std::function<void(HostCore&)> keep_awake_rearm = [](HostCore&) {};
  std::function<void(HostCore&, bool busy)> keep_awake_set_busy = [](HostCore&, bool) {};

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
};

}  // namespace pellora::host
