#pragma once
// Host-to-device messages, each written as one JSON object: the tag "type" first, then the
// variant's fields in their declared order. The device side of the host queues the text as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/replay_segment.h"
#include "host/records/workspace_records.h"

namespace pellora::remote {

// "session.output": a chunk of a session's output at its absolute stream offset.
struct SessionOutput {
  std::string session_id;
  std::string data;
  std::uint64_t offset = 0;
};

// "session.mode": the session's full-screen level from a stream offset on.
struct SessionMode {
  std::string session_id;
  state::TuiMode mode = state::TuiMode::Canonical;
  std::uint64_t offset = 0;
};

// "session.buffer": the reply to an attach; segments are written {cols, rows, data}.
struct SessionBuffer {
  std::string request_id;
  std::string session_id;
  std::vector<stream::ReplaySegment> segments;
  std::uint64_t end_offset = 0;
  std::optional<std::uint64_t> start_offset;  // incremental reads only
  std::string stream_id;
  std::optional<std::uint64_t> history_start;  // only when older output is kept
};

// "session.history": the whole retained output.
struct SessionHistory {
  std::string request_id;
  std::string session_id;
  std::vector<stream::ReplaySegment> segments;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string stream_id;
};


// "terminal.clipboard": text a session's program wrote to the clipboard.
struct TerminalClipboard {
  std::string session_id;
  std::string text;
};

// "session.handed": a console handed to the host became a session of a project.
struct SessionHanded {
  std::string session_id;
  std::string project_id;
};

// A notice for the device: a completed run (no body) or a program's notification.
struct SessionCompleted {
  std::string notice_id;
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> body;
};

using ServerMessage = std::variant<SessionOutput, SessionMode, SessionBuffer, SessionHistory,
                                   TerminalClipboard, SessionHanded, SessionCompleted>;

// The message's JSON text. Never fails: text that is not valid UTF-8 is written with U+FFFD.
std::string server_message_text(const ServerMessage& message);

// The text of "session.output" written straight from the chunk, without a SessionOutput copy.
std::string session_output_text(std::string_view session_id, std::string_view data,
                                std::uint64_t offset);

}  // namespace pellora::remote
