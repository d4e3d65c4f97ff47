#include "host/remote/server_message.h"

#include <cstdint>
#include <vector>

#include "wire/json_writer.h"

namespace pellora::remote {

namespace {

// Written with the wire layer's writer: keys in the order written, compact, the same text the
// library's ordered JSON gives, without its per-character cost on escape-heavy output.
void write_output(wire::JsonWriter& w, std::string_view session_id, std::string_view data,
                  std::uint64_t offset) {
  w.field("type", "session.output");
  w.field("sessionId", session_id);
  w.field("data", data);
  w.field("offset", offset);
}

void write_members(wire::JsonWriter& w, const SessionOutput& m) {
  write_output(w, m.session_id, m.data, m.offset);
}

void write_members(wire::JsonWriter& w, const SessionMode& m) {
  w.field("type", "session.mode");
  w.field("sessionId", m.session_id);
  w.field("mode", state::tui_mode_name(m.mode));
  w.field("offset", m.offset);
}

void write_segments(wire::JsonWriter& w, const std::vector<stream::ReplaySegment>& segments) {
  w.key("segments");
  w.begin_array();
  for (const stream::ReplaySegment& segment : segments) {
    w.begin_object();
    w.field("cols", static_cast<std::uint64_t>(segment.cols));
    w.field("rows", static_cast<std::uint64_t>(segment.rows));
    w.field("data", std::string_view(segment.text));
    w.end_object();
  }
  w.end_array();
}

void write_members(wire::JsonWriter& w, const SessionBuffer& m) {
  w.field("type", "session.buffer");
  w.field("requestId", std::string_view(m.request_id));
  w.field("sessionId", std::string_view(m.session_id));
  write_segments(w, m.segments);
  w.field("endOffset", m.end_offset);
  if (m.start_offset) w.field("startOffset", *m.start_offset);
  w.field("streamId", std::string_view(m.stream_id));
  if (m.history_start) w.field("historyStart", *m.history_start);
}

void write_members(wire::JsonWriter& w, const SessionHistory& m) {
  w.field("type", "session.history");
  w.field("requestId", std::string_view(m.request_id));
  w.field("sessionId", std::string_view(m.session_id));
  write_segments(w, m.segments);
  w.field("startOffset", m.start_offset);
  w.field("endOffset", m.end_offset);
  w.field("streamId", std::string_view(m.stream_id));
}

void write_members(wire::JsonWriter& w, const TerminalClipboard& m) {
  w.field("type", "terminal.clipboard");
  w.field("sessionId", m.session_id);
  w.field("text", m.text);
}

void write_members(wire::JsonWriter& w, const SessionHanded& m) {
  w.field("type", "session.handed");
  w.field("sessionId", m.session_id);
  w.field("projectId", m.project_id);
}

void write_members(wire::JsonWriter& w, const SessionCompleted& m) {
  w.field("type", "session.completed");
  w.field("noticeId", m.notice_id);
  w.field("sessionId", m.session_id);
  w.field("projectId", m.project_id);
  w.field("title", m.title);
  w.field("startedAt", m.started_at);
  w.field("finishedAt", m.finished_at);
  if (m.body) w.field("body", *m.body);
}

}  // namespace

std::string session_output_text(std::string_view session_id, std::string_view data,
                                std::uint64_t offset) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + session_id.size() + 64);
  wire::JsonWriter w(out);
  w.begin_object();
  write_output(w, session_id, data, offset);
  w.end_object();
  return std::string(out.begin(), out.end());
}

std::string server_message_text(const ServerMessage& message) {
  std::vector<std::uint8_t> out;
  wire::JsonWriter w(out);
  w.begin_object();
  std::visit([&](const auto& m) { write_members(w, m); }, message);
  w.end_object();
  return std::string(out.begin(), out.end());
}

}  // namespace pellora::remote
