/*
 * Turns a host message into the JSON text that is queued for a device. server_message_text opens
 * the object, lets the variant pick the matching write_members overload and closes the object
 * again, so the overloads write members and no outer braces. session_output_text goes around the
 * variant for output chunks but shares write_output with it, which keeps the two texts the same.
 * The order of the calls on the writer is the order of the keys in the text, so moving a line
 * changes the message. Each call has its own byte buffer and nothing is kept between calls.
 */
#include "host/remote/server_message.h"

#include <cstdint>
#include <vector>

#include "host/records/record_json.h"
#include "wire/json_writer.h"

namespace pellora::remote {

namespace {

// Written with the wire layer's writer: keys in the order written, compact, the same text the
// library's ordered JSON gives, without its per-character cost on escape-heavy output.
void write_output(wire::JsonWriter& w, std::string_view session_id, std::string_view data,
                  std::uint64_t offset) {
  // Takes views so that session_output_text can hand the chunk on without first copying it into a
  // SessionOutput.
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
  // The level goes out as the name tui_mode_name gives, not as the enum's number, so devices
  // depend on that name.
  w.field("mode", state::tui_mode_name(m.mode));
  w.field("offset", m.offset);
}

// Shared by "session.buffer" and "session.history", so both give segments the same shape. With no
// segments the key is still written, with an empty array.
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
  // The test is on the optional, not on its value: a start offset of 0 is written, and only an
  // absent one drops the key. historyStart below follows the same rule.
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

void write_members(wire::JsonWriter& w, const PairAccepted& m) {
  w.field("type", "pair.accepted");
  w.field("requestId", m.request_id);
  // key() returns the writer, so the value is chained straight on; a key left without its value
  // would break the object.
  w.key("snapshot").ordered(m.snapshot);
}

void write_members(wire::JsonWriter& w, const AccountCaSaved& m) {
  w.field("type", "account-ca.saved");
  w.field("requestId", m.request_id);
  // The optional is passed whole, without the `if` that other optional members get: after a clear
  // the key has to stay, with null as its value.
  w.field("fingerprint", m.fingerprint);
}

void write_members(wire::JsonWriter& w, const AuthAccepted& m) {
  w.field("type", "auth.accepted");
  w.field("requestId", m.request_id);
  w.key("snapshot").ordered(m.snapshot);
  if (!m.lan_endpoints.empty()) w.field("lanEndpoints", m.lan_endpoints);
}

void write_members(wire::JsonWriter& w, const HostBindAccepted& m) {
  w.field("type", "host.bind.accepted");
  w.field("requestId", m.request_id);
}

void write_members(wire::JsonWriter& w, const SnapshotPush& m) {
  w.field("type", "snapshot");
  // An answer carries the id of the request it belongs to; a push has no such key at all, which is
  // how the two differ in the text.
  if (m.request_id) w.field("requestId", *m.request_id);
  w.key("snapshot").ordered(m.snapshot);
}

void write_members(wire::JsonWriter& w, const DirectoryListingReply& m) {
  w.field("type", "directory.listing");
  w.field("requestId", m.request_id);
  // The record's own converter decides the keys inside "listing", so a change to that record's
  // JSON changes this message too.
  w.key("listing").ordered(state::to_ordered_json(m.listing));
}

void write_members(wire::JsonWriter& w, const FilesListingReply& m) {
  w.field("type", "files.listing");
  w.field("requestId", m.request_id);
  w.key("listing").ordered(state::to_ordered_json(m.listing));
}

void write_members(wire::JsonWriter& w, const FilesExistence& m) {
  w.field("type", "files.existence");
  w.field("requestId", m.request_id);
  w.key("exists").begin_array();
  // A vector<bool> yields proxies, so each element is read into a plain bool. The paths are not
  // repeated in the reply: position alone ties an answer to its path, so the order must be kept.
  for (bool b : m.exists) w.boolean(b);
  w.end_array();
}

void write_members(wire::JsonWriter& w, const SessionProcessList& m) {
  w.field("type", "session.processList");
  w.field("requestId", m.request_id);
  w.field("sessionId", m.session_id);
  w.field("programs", m.programs);
}

void write_members(wire::JsonWriter& w, const TerminalOpened& m) {
  w.field("type", "terminal.opened");
  w.field("requestId", m.request_id);
  w.key("session").ordered(state::to_ordered_json(m.session));
  w.key("snapshot").ordered(m.snapshot);
}

void write_members(wire::JsonWriter& w, const SessionGrid& m) {
  w.field("type", "session.grid");
  w.field("sessionId", m.session_id);
  w.field("cols", m.cols);
  w.field("rows", m.rows);
  w.field("offset", m.offset);
}

void write_members(wire::JsonWriter& w, const SessionActivity& m) {
  w.field("type", "session.activity");
  w.field("sessionId", m.session_id);
  w.field("activity", state::activity_name(m.activity));
  w.field("since", m.since);
}

void write_members(wire::JsonWriter& w, const SessionTaskbar& m) {
  w.field("type", "session.taskbar");
  w.field("sessionId", m.session_id);
  w.key("taskbar").ordered(state::to_ordered_json(m.taskbar));
  w.field("since", m.since);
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

void write_members(wire::JsonWriter& w, const SessionHanded& m) {
  w.field("type", "session.handed");
  w.field("sessionId", m.session_id);
  w.field("projectId", m.project_id);
}

void write_members(wire::JsonWriter& w, const NoticeClear& m) {
  w.field("type", "notice.clear");
  w.field("sessionIds", m.session_ids);
}

// The overload is needed although the kind has no fields, because std::visit must find one for
// each alternative.
void write_members(wire::JsonWriter& w, const DeviceRemoved&) { w.field("type", "device.removed"); }

void write_members(wire::JsonWriter& w, const OkReply& m) {
  w.field("type", "ok");
  w.field("requestId", m.request_id);
}

void write_members(wire::JsonWriter& w, const ErrorReply& m) {
  w.field("type", "error");
  if (m.request_id) w.field("requestId", *m.request_id);
  w.field("code", m.code);
  w.field("message", m.message);
  if (m.reason) w.field("reason", *m.reason);
}

}  // namespace

std::string session_output_text(std::string_view session_id, std::string_view data,
                                std::uint64_t offset) {
  std::vector<std::uint8_t> out;
  // The fixed text of the message takes 60 bytes, so 64 leaves room for an offset of four digits.
  // Longer offsets and escaped characters make the vector grow, which costs a reallocation but
  // loses nothing.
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
  // The overload is chosen at compile time for each alternative: a kind added to ServerMessage
  // without its own write_members does not compile.
  std::visit([&](const auto& m) { write_members(w, m); }, message);
  w.end_object();
  return std::string(out.begin(), out.end());
}

}  // namespace pellora::remote
