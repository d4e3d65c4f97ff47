#pragma once
// The workspace records: projects, terminal sessions with their activity and taskbar progress,
// paired devices, port-bridge states and the folder and file listings that devices browse.
//
// Each record is written with `compact_text`, `pretty_text` or `to_value` (record_json.h) and read
// with `read_record_text` / `read_record_value` or, inside a larger record, `read_json`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/records/network_records.h"
#include "host/records/record_json.h"

namespace pellora::state {

enum class Activity : std::uint8_t { Idle, Active };
enum class TuiMode : std::uint8_t { Canonical, Inline, Fullscreen };
enum class TaskbarState : std::uint8_t { Clear, Value, Error, Indeterminate, Paused };
enum class BridgeState : std::uint8_t { Active, Pending, Conflict, Failed, Disabled, Offline };

std::string_view activity_name(Activity v);
std::string_view tui_mode_name(TuiMode v);
std::string_view taskbar_state_name(TaskbarState v);
std::string_view bridge_state_name(BridgeState v);
// Whether the state carries a progress percentage ("value", "error", "paused").
bool taskbar_state_has_progress(TaskbarState v);

struct TaskbarProgress {
  TaskbarState state = TaskbarState::Clear;
  std::uint32_t progress = 0;  // meaningful only for the states that carry it
  bool operator==(const TaskbarProgress&) const = default;
};

struct PortBridgeStatus {
  std::string bridge_id;
  BridgeState state = BridgeState::Active;
  std::optional<std::string> detail;
  bool operator==(const PortBridgeStatus&) const = default;
};

// One paired device as shown to clients; also the leading keys of a stored device.
struct DeviceEntry {
  std::string id;
  std::string name;
  std::string platform;
  std::string added_at;
  std::string last_seen_at;
  bool online = false;
  bool account_bound = false;                   // omitted when false
  bool push_ready = false;                      // omitted when false
  std::vector<std::string> viewing_session_ids;  // omitted when empty
  DevicePortBridging port_bridging;
  std::string key_fingerprint;  // omitted when empty
  std::optional<std::string> via;
  bool operator==(const DeviceEntry&) const = default;
};

struct Project {
  std::string id;
  std::string name;
  std::string path;
  bool persistent = false;
  std::optional<std::string> created_at;
  bool path_missing = false;  // omitted when false
  bool operator==(const Project&) const = default;
};

struct TerminalSession {
  std::string id;
  std::string project_id;
  std::string title;
  bool title_renamed = false;
  std::string cwd;
  std::string shell_id;
  std::string status;  // "running" or "exited"
  std::string created_at;
  std::optional<std::uint32_t> exit_code;
  TuiMode tui_mode = TuiMode::Canonical;
  Activity activity = Activity::Idle;
  std::optional<std::string> activity_since;
  std::optional<std::string> interacted_at;
  TaskbarProgress taskbar;  // omitted when clear
  std::optional<std::string> taskbar_since;
  bool fullscreen_app = false;  // omitted when false
  bool operator==(const TerminalSession&) const = default;
};

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool operator==(const DirectoryEntry&) const = default;
};

struct DirectoryListing {
  std::string path;
  std::optional<std::string> parent_path;
  std::vector<DirectoryEntry> directories;
  bool operator==(const DirectoryListing&) const = default;
};

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  bool operator==(const FileEntry&) const = default;
};

struct FileListing {
  std::string path;
  std::optional<std::string> parent_path;
  std::vector<FileEntry> entries;
  bool operator==(const FileListing&) const = default;
};

nlohmann::ordered_json to_ordered_json(Activity v);
nlohmann::ordered_json to_ordered_json(TuiMode v);
nlohmann::ordered_json to_ordered_json(const TaskbarProgress& v);
nlohmann::ordered_json to_ordered_json(const PortBridgeStatus& v);
nlohmann::ordered_json to_ordered_json(const DeviceEntry& v);
nlohmann::ordered_json to_ordered_json(const Project& v);
nlohmann::ordered_json to_ordered_json(const TerminalSession& v);
nlohmann::ordered_json to_ordered_json(const DirectoryEntry& v);
nlohmann::ordered_json to_ordered_json(const DirectoryListing& v);
nlohmann::ordered_json to_ordered_json(const FileEntry& v);
nlohmann::ordered_json to_ordered_json(const FileListing& v);

// Appends a device row's keys to an object, for records that begin with them.
void append_device_entry(nlohmann::ordered_json& object, const DeviceEntry& v);

// The enum readers take the text, or an object holding the text as its only key with null.
Status<> read_json(sj::Value v, Activity& out);
Status<> read_json(sj::Value v, TuiMode& out);
Status<> read_json(sj::Value v, BridgeState& out);
Status<> read_json(sj::Value v, TaskbarProgress& out);
Status<> read_json(sj::Value v, PortBridgeStatus& out);
Status<> read_json(sj::Value v, DeviceEntry& out);
Status<> read_json(sj::Value v, Project& out);
Status<> read_json(sj::Value v, TerminalSession& out);
Status<> read_json(sj::Value v, DirectoryEntry& out);
Status<> read_json(sj::Value v, DirectoryListing& out);
Status<> read_json(sj::Value v, FileEntry& out);
Status<> read_json(sj::Value v, FileListing& out);

Expected<Project> deserialize_project_map(const nlohmann::json& value);
Expected<TerminalSession> deserialize_terminal_session_map(const nlohmann::json& value);

}  // namespace pellora::state
