#pragma once
// Host-to-device messages, each written as one JSON object: the tag "type" first, then the
// variant's fields in their declared order. The device side of the host queues the text as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/replay_segment.h"
#include "host/records/workspace_records.h"

namespace pellora::remote {

// The workspace snapshot as its record writes it (keys in their declared order); built by the
// view layer, carried here as it is.
using SnapshotJson = nlohmann::ordered_json;

// ---- answers to a device's requests ----

// "pair.accepted".
struct PairAccepted {
  std::string request_id;
  SnapshotJson snapshot;
};

// "account-ca.saved": the installed authority's fingerprint, none after a clear (written null).
struct AccountCaSaved {
  std::string request_id;
  std::optional<std::string> fingerprint;
};

// "auth.accepted": `lanEndpoints` is left out when empty.
struct AuthAccepted {
  std::string request_id;
  SnapshotJson snapshot;
  std::vector<std::string> lan_endpoints;
};

// "host.bind.accepted".
struct HostBindAccepted {
  std::string request_id;
};

// "snapshot": an answer (with a request id) or a push (without).
struct SnapshotPush {
  std::optional<std::string> request_id;
  SnapshotJson snapshot;
};

// "directory.listing".
struct DirectoryListingReply {
  std::string request_id;
  state::DirectoryListing listing;
};

// "files.listing".
struct FilesListingReply {
  std::string request_id;
  state::FileListing listing;
};

// "files.existence": one boolean per asked path, in order.
struct FilesExistence {
  std::string request_id;
  std::vector<bool> exists;
};

// "session.processList".
struct SessionProcessList {
  std::string request_id;
  std::string session_id;
  std::vector<std::string> programs;
};

// "terminal.opened": the new session and the snapshot that holds it.
struct TerminalOpened {
  std::string request_id;
  state::TerminalSession session;
  SnapshotJson snapshot;
};

// ---- what the host pushes on its own ----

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


// "session.grid": the grid in force from `offset` on.
struct SessionGrid {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t offset = 0;
};

// "session.activity".
struct SessionActivity {
  std::string session_id;
  state::Activity activity = state::Activity::Idle;
  std::string since;
};

// "session.taskbar".
struct SessionTaskbar {
  std::string session_id;
  state::TaskbarProgress taskbar;
  std::string since;
};

// "session.completed": a completion notice; `body` is left out when absent.
struct SessionCompleted {
  std::string notice_id;
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> body;
};

// "terminal.clipboard": text a session's program wrote to the clipboard.
struct TerminalClipboard {
  std::string session_id;
  std::string text;
};

// "session.handed": a console handed to the host became this session.
struct SessionHanded {
  std::string session_id;
  std::string project_id;
};

// "notice.clear": the notices of these sessions were withdrawn.
struct NoticeClear {
  std::vector<std::string> session_ids;
};

// "device.removed": only the tag.
struct DeviceRemoved {};

// "ok".
struct OkReply {
  std::string request_id;
};

// "error": `requestId` and `reason` are left out when absent.
struct ErrorReply {
  std::optional<std::string> request_id;
  std::string code;
  std::string message;
  std::optional<std::string> reason;
};

// The kinds in declaration order.
using ServerMessage =
    std::variant<PairAccepted, AccountCaSaved, AuthAccepted, HostBindAccepted, SnapshotPush,
                 DirectoryListingReply, FilesListingReply, FilesExistence, SessionProcessList,
                 TerminalOpened, SessionOutput, SessionBuffer, SessionHistory, SessionGrid,
                 SessionMode, SessionActivity, SessionTaskbar, SessionCompleted, TerminalClipboard,
                 SessionHanded, NoticeClear, DeviceRemoved, OkReply, ErrorReply>;

// The message's JSON text. Never fails: text that is not valid UTF-8 is written with U+FFFD.
std::string server_message_text(const ServerMessage& message);

// The text of "session.output" written straight from the chunk, without a SessionOutput copy.
std::string session_output_text(std::string_view session_id, std::string_view data,
                                std::uint64_t offset);

}  // namespace pellora::remote
