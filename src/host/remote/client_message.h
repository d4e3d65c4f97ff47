#pragma once
// Device-to-host messages: one JSON object per WebSocket message (or per `auth=` query value), its
// kind named by the key "type". Reading is strict: standard JSON, at most 127 levels deep, a known
// tag written exactly, each defined key once, required fields present and not null, integers held
// to their width, nothing but whitespace after the value. Unknown keys are skipped; absent optional
// fields are none and absent defaulted fields take their defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/records/network_records.h"
#include "host/records/shared_records.h"
#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::remote {

struct Pair {
  std::string request_id;
  std::string token;
  state::DeviceIdentity device;
  std::optional<std::string> account;
};
struct Auth {
  std::string request_id;
  std::optional<std::string> name;
  std::optional<std::string> account;
  std::optional<std::string> android_id_hash;
};
struct DeviceAccount {
  std::string request_id;
  std::optional<std::string> account;
};
struct DeviceUnpair {
  std::string request_id;
};
struct AccountCaSet {
  std::string request_id;
  std::string public_key;
};
struct AccountCaClear {
  std::string request_id;
};
struct HostBindRequest {
  std::string request_id;
  std::string bind_code;
};
struct SnapshotRequest {
  std::string request_id;
};
struct ProjectCreate {
  std::string request_id;
  std::string name;
  std::string path;
};
struct ProjectRename {
  std::string request_id;
  std::string project_id;
  std::string name;
};
struct ProjectRemove {
  std::string request_id;
  std::string project_id;
};
struct ProjectPersistence {
  std::string request_id;
  std::string project_id;
  bool persistent = false;
};
struct ProjectReorder {
  std::string request_id;
  std::vector<std::string> project_ids;
};
struct ProjectRestoreFolder {
  std::string request_id;
  std::string project_id;
};
struct DirectoryList {
  std::string request_id;
  std::optional<std::string> path;
};
struct FilesList {
  std::string request_id;
  std::optional<std::string> path;
};
struct FilesExists {
  std::string request_id;
  std::vector<std::string> paths;
};
struct FilesCreateFolder {
  std::string request_id;
  std::string dir_path;
  std::string name;
};
struct FilesRename {
  std::string request_id;
  std::string path;
  std::string name;
  std::string dir_path;
};
struct FilesDelete {
  std::string request_id;
  std::vector<std::string> paths;
  std::string dir_path;
};
struct FilesCopy {
  std::string request_id;
  std::vector<std::string> paths;
  std::string destination_dir;
  std::string dir_path;
};
struct FilesMove {
  std::string request_id;
  std::vector<std::string> paths;
  std::string destination_dir;
  std::string dir_path;
};
struct TerminalOpenAtPath {
  std::string request_id;
  std::string path;
  std::optional<std::string> shell_id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};
struct SessionCreate {
  std::string request_id;
  std::string project_id;
  std::optional<std::string> shell_id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};
struct SessionClose {
  std::string request_id;
  std::string session_id;
};
struct SessionRename {
  std::string request_id;
  std::string session_id;
  std::string title;
};
struct SessionReorder {
  std::string request_id;
  std::string project_id;
  std::vector<std::string> session_ids;
};
struct SessionAttach {
  std::string request_id;
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool claim = false;
  std::optional<std::uint64_t> from_offset;
  std::optional<std::string> from_stream;
  bool history_tail = false;
};
struct SessionHistoryRequest {
  std::string request_id;
  std::string session_id;
};
struct SessionDetach {
  std::string request_id;
  std::string session_id;
};
struct SessionInput {
  std::string session_id;
  std::string data;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  bool paste = false;
};
struct SessionResize {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool claim = false;
};
struct SessionViewed {
  std::string session_id;
};
struct SessionViewportRelease {
  std::string request_id;
  std::string session_id;
};
struct Ping {};
struct DebugDiagnostics {
  std::string message;
};
struct ShellDefault {
  std::string request_id;
  std::string shell_id;
};
struct LauncherSave {
  std::string request_id;
  state::LauncherDraft launcher;
};
struct LauncherDelete {
  std::string request_id;
  std::string launcher_id;
};
struct TerminalTheme {
  std::string request_id;
  std::string dark_scheme_id;
  std::string light_scheme_id;
  std::optional<bool> high_contrast;
};
struct NoticeThreshold {
  std::string request_id;
  std::uint64_t threshold_ms = 0;
};
struct NoticeEnabled {
  std::string request_id;
  std::string target;
  bool enabled = false;
};
struct NoticeTerminal {
  std::string request_id;
  bool enabled = false;
};
struct KeepDeviceAwake {
  std::string request_id;
  bool enabled = false;
};
struct KeepScreenOn {
  std::string request_id;
  bool enabled = false;
};
struct TerminalPathLinks {
  std::string request_id;
  bool enabled = false;
};
struct SessionConfirmClose {
  std::string request_id;
  std::string target = "desktop";
  bool enabled = false;
};
struct SessionProcesses {
  std::string request_id;
  std::string session_id;
};
struct BridgeSet {
  std::string request_id;
  bool enabled = false;
  std::vector<state::PortBridge> bridges;
  std::uint32_t auto_disable_minutes = 5;
  bool keep_alive = false;
};
struct BridgeReload {
  std::string request_id;
};
struct BridgeStatusReport {
  std::vector<state::PortBridgeStatus> statuses;
};
struct NoticeAck {
  std::string request_id;
  std::vector<std::string> notice_ids;
};
struct PushToken {
  std::string request_id;
  std::string provider;
  std::optional<std::string> token;
  std::optional<std::string> seal_key;
  std::optional<std::string> grant;
};

// The kinds in declaration order; the first seven are the ones a connection may send before it
// has authenticated.
using ClientMessage = std::variant<
    Pair, Auth, DeviceAccount, DeviceUnpair, AccountCaSet, AccountCaClear, HostBindRequest,
    SnapshotRequest, ProjectCreate, ProjectRename, ProjectRemove, ProjectPersistence,
    ProjectReorder, ProjectRestoreFolder, DirectoryList, FilesList, FilesExists,
    FilesCreateFolder, FilesRename, FilesDelete, FilesCopy, FilesMove, TerminalOpenAtPath,
    SessionCreate, SessionClose, SessionRename, SessionReorder, SessionAttach,
    SessionHistoryRequest, SessionDetach, SessionInput, SessionResize, SessionViewed,
    SessionViewportRelease, Ping, DebugDiagnostics, ShellDefault, LauncherSave, LauncherDelete,
    TerminalTheme, NoticeThreshold, NoticeEnabled, NoticeTerminal, KeepDeviceAwake, KeepScreenOn,
    TerminalPathLinks, SessionConfirmClose, SessionProcesses, BridgeSet, BridgeReload,
    BridgeStatusReport, NoticeAck, PushToken>;

inline constexpr std::size_t kClientMessageKinds = std::variant_size_v<ClientMessage>;

// Reads one message. The failure says only that the text is not a readable message; callers do
// not pass its detail on.
Expected<ClientMessage> parse_client_message(std::string_view text);

// The message's tag ("session.input", ...).
std::string_view client_message_tag(const ClientMessage& message);

// The request id; none for session.input, session.resize, session.viewed, ping,
// debug.diagnostics and bridge.status.
std::optional<std::string> request_id(const ClientMessage& message);

// Whether the kind is one the intake answers itself (pair to host.bind.request).
bool client_message_is_standing(const ClientMessage& message);

}  // namespace pellora::remote
