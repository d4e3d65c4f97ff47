/*
 * Turns the workspace records into ordered JSON and reads them back, with a writer and a reader
 * per record that mirror each other key by key. Writers leave out empty optionals and some values
 * that equal their defaults, and readers accept those keys as missing. The struct readers first
 * reset the target and then let read_record bind keys to fields, so a failed read has already
 * overwritten what the caller passed. Enums travel as text through name tables indexed by the
 * enum's value.
 */
#include "host/records/workspace_records.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace pellora::state {

using nlohmann::ordered_json;

namespace {

// The position in each of these four tables is the enumerator's numeric value, used for writing
// and for reading. BridgeState::Conflict is 2, for instance, and kBridge[2] is "conflict".
// Reordering an enum or its table alone would silently change what the JSON text means.
constexpr std::array<std::string_view, 2> kActivity{"idle", "active"};
constexpr std::array<std::string_view, 3> kTuiMode{"canonical", "inline", "fullscreen"};
constexpr std::array<std::string_view, 5> kTaskbar{"clear", "value", "error", "indeterminate",
                                                   "paused"};
constexpr std::array<std::string_view, 6> kBridge{"active", "pending", "conflict",
                                                  "failed", "disabled", "offline"};

template <std::size_t N>
std::vector<std::string_view> names_of(const std::array<std::string_view, N>& a) {
  return {a.begin(), a.end()};
}

// A unit variant: its text, or an object {"<text>": null}.
template <class E, std::size_t N>
Status<> read_unit_variant(sj::Value v, std::string_view type_name,
                           const std::array<std::string_view, N>& names, E& out) {
  sj::Value text = v;
  if (v.is_object()) {
    // The object form needs exactly one key, which also makes dereferencing begin() below valid.
    // {"idle": null} goes on with the key idle as the text, while {} and {"idle": null, "active":
    // null} are refused here.
    if (v.size() != 1) {
      return unexpected(fmt::format("expected {} as a text or an object with one key", type_name));
    }
    auto member = *v.members().begin();
    if (!member.value.is_null()) {
      return unexpected(fmt::format("the variant \"{}\" of {} carries no value, found {}",
                                    member.key, type_name, member.value.describe()));
    }
    // The key token reads as a string value.
    text = sj::Value(v.document(), v.index() + 1);
  }
  // The position found in the table is the enumerator's value, so a cast finishes the job. On an
  // error out keeps its old value, unlike in the struct readers.
  auto index = read_variant_name(text, type_name, names_of(names));
  if (!index) return unexpected(std::move(index).error());
  out = static_cast<E>(*index);
  return Ok{};
}

}  // namespace

// These four index without a bounds check, so v has to be a declared enumerator.
std::string_view activity_name(Activity v) { return kActivity[static_cast<std::size_t>(v)]; }
std::string_view tui_mode_name(TuiMode v) { return kTuiMode[static_cast<std::size_t>(v)]; }
std::string_view taskbar_state_name(TaskbarState v) { return kTaskbar[static_cast<std::size_t>(v)]; }
std::string_view bridge_state_name(BridgeState v) { return kBridge[static_cast<std::size_t>(v)]; }

// The writer and the reader of TaskbarProgress both ask this, which keeps them agreed on when
// "progress" belongs in the object.
bool taskbar_state_has_progress(TaskbarState v) {
  return v == TaskbarState::Value || v == TaskbarState::Error || v == TaskbarState::Paused;
}

// ---- writing -------------------------------------------------------------------------------------

ordered_json to_ordered_json(Activity v) { return std::string(activity_name(v)); }
ordered_json to_ordered_json(TuiMode v) { return std::string(tui_mode_name(v)); }

// Paused with 40 becomes {"state": "paused", "progress": 40}. Indeterminate with 40 becomes the
// state alone, so a progress set for such a state does not survive a round trip and reads back as
// 0.
ordered_json to_ordered_json(const TaskbarProgress& v) {
  ordered_json o = ordered_json::object();
  o["state"] = std::string(taskbar_state_name(v.state));
  if (taskbar_state_has_progress(v.state)) o["progress"] = v.progress;
  return o;
}

ordered_json to_ordered_json(const PortBridgeStatus& v) {
  ordered_json o = ordered_json::object();
  o["bridgeId"] = v.bridge_id;
  o["state"] = std::string(bridge_state_name(v.state));
  if (v.detail) o["detail"] = *v.detail;
  return o;
}

// Writes into the caller's object instead of a new one, so a larger record can carry on with its
// own keys at the same level. Keys appear in the order of these assignments.
void append_device_entry(ordered_json& o, const DeviceEntry& v) {
  o["id"] = v.id;
  o["name"] = v.name;
  o["platform"] = v.platform;
  o["addedAt"] = v.added_at;
  o["lastSeenAt"] = v.last_seen_at;
  o["online"] = v.online;
  // These two flags are written only as true; when left out, the reader falls back to the false of
  // DeviceEntry's initializer. online, by contrast, is written either way.
  if (v.account_bound) o["accountBound"] = true;
  if (v.push_ready) o["pushReady"] = true;
  if (!v.viewing_session_ids.empty()) o["viewingSessionIds"] = v.viewing_session_ids;
  o["portBridging"] = to_ordered_json(v.port_bridging);
  if (!v.key_fingerprint.empty()) o["keyFingerprint"] = v.key_fingerprint;
  // Decided by presence, not by content: a via that holds an empty string is still written, while
  // an empty key fingerprint is not.
  if (v.via) o["via"] = *v.via;
}

ordered_json to_ordered_json(const DeviceEntry& v) {
  ordered_json o = ordered_json::object();
  append_device_entry(o, v);
  return o;
}

ordered_json to_ordered_json(const Project& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["path"] = v.path;
  o["persistent"] = v.persistent;
  if (v.created_at) o["createdAt"] = *v.created_at;
  if (v.path_missing) o["pathMissing"] = true;
  return o;
}

ordered_json to_ordered_json(const TerminalSession& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["projectId"] = v.project_id;
  o["title"] = v.title;
  o["titleRenamed"] = v.title_renamed;
  o["cwd"] = v.cwd;
  o["shellId"] = v.shell_id;
  o["status"] = v.status;
  o["createdAt"] = v.created_at;
  if (v.exit_code) o["exitCode"] = *v.exit_code;
  o["tuiMode"] = to_ordered_json(v.tui_mode);
  o["activity"] = to_ordered_json(v.activity);
  if (v.activity_since) o["activitySince"] = *v.activity_since;
  if (v.interacted_at) o["interactedAt"] = *v.interacted_at;
  // Clear is the default state, so leaving the key out reads back the same. taskbarSince is
  // decided on its own and can appear without taskbar.
  if (v.taskbar.state != TaskbarState::Clear) o["taskbar"] = to_ordered_json(v.taskbar);
  if (v.taskbar_since) o["taskbarSince"] = *v.taskbar_since;
  if (v.fullscreen_app) o["fullscreenApp"] = true;
  return o;
}

ordered_json to_ordered_json(const DirectoryEntry& v) {
  ordered_json o = ordered_json::object();
  o["name"] = v.name;
  o["path"] = v.path;
  return o;
}

ordered_json to_ordered_json(const DirectoryListing& v) {
  ordered_json o = ordered_json::object();
  o["path"] = v.path;
  if (v.parent_path) o["parentPath"] = *v.parent_path;
  // Written even when the list is empty, because the reader requires this key.
  o["directories"] = ordered_array(v.directories);
  return o;
}

ordered_json to_ordered_json(const FileEntry& v) {
  ordered_json o = ordered_json::object();
  o["name"] = v.name;
  o["path"] = v.path;
  o["isDir"] = v.is_dir;
  o["size"] = v.size;
  if (v.modified_at) o["modifiedAt"] = *v.modified_at;
  return o;
}

ordered_json to_ordered_json(const FileListing& v) {
  ordered_json o = ordered_json::object();
  o["path"] = v.path;
  if (v.parent_path) o["parentPath"] = *v.parent_path;
  o["entries"] = ordered_array(v.entries);
  return o;
}

// ---- reading -------------------------------------------------------------------------------------

Status<> read_json(sj::Value v, Activity& out) {
  return read_unit_variant(v, "Activity", kActivity, out);
}

Status<> read_json(sj::Value v, TuiMode& out) {
  return read_unit_variant(v, "TuiMode", kTuiMode, out);
}

Status<> read_json(sj::Value v, BridgeState& out) {
  return read_unit_variant(v, "BridgeState", kBridge, out);
}

Status<> read_json(sj::Value v, TaskbarProgress& out) {
  out = TaskbarProgress{};
  if (!v.is_object()) {
    return unexpected(record_error("TaskbarProgress",
                                   fmt::format("expected an object, found {}", v.describe())));
  }
  // Both keys go to locals first, since whether progress is needed depends on the state. The state
  // is taken as plain text, so the object form that the other enum readers accept does not apply
  // here.
  std::string state;
  std::optional<std::uint32_t> progress;
  if (auto st = read_record(v, {"TaskbarProgress",
                                {sj::required("state", state), sj::optional("progress", progress)},
                                0});
      !st) {
    return st;
  }
  // Ends at the matching index, or at kTaskbar.size() when no name matches. "error" stops at 2,
  // which is TaskbarState::Error.
  std::size_t index = 0;
  while (index < kTaskbar.size() && kTaskbar[index] != state) ++index;
  if (index == kTaskbar.size()) {
    return unexpected(record_error(
        "TaskbarProgress", fmt::format("\"state\": unknown variant \"{}\" of TaskbarState", state)));
  }
  out.state = static_cast<TaskbarState>(index);
  // A percentage sent with clear or indeterminate is dropped and out keeps 0. For the other states
  // a missing one is an error: {"state": "value"} fails, while {"state": "value", "progress": 70}
  // gives 70.
  if (taskbar_state_has_progress(out.state)) {
    if (!progress) {
      return unexpected(record_error("TaskbarProgress", "the key \"progress\" is missing"));
    }
    out.progress = *progress;
  }
  return Ok{};
}

Status<> read_json(sj::Value v, PortBridgeStatus& out) {
  out = PortBridgeStatus{};
  return read_record(v, {"PortBridgeStatus",
                         {sj::required("bridgeId", out.bridge_id), sj::required("state", out.state),
                          sj::optional("detail", out.detail)},
                         2});
}

// The first five keys must be present; the others may be missing, which covers what
// append_device_entry leaves out. The StoredDevice reader passes an object that also holds keys
// not listed here, such as publicKey, so this reader has to tolerate them.
Status<> read_json(sj::Value v, DeviceEntry& out) {
  out = DeviceEntry{};
  return read_record(
      v, {"DeviceEntry",
          {sj::required("id", out.id), sj::required("name", out.name),
           sj::required("platform", out.platform), sj::required("addedAt", out.added_at),
           sj::required("lastSeenAt", out.last_seen_at), sj::defaulted("online", out.online),
           sj::defaulted("accountBound", out.account_bound),
           sj::defaulted("pushReady", out.push_ready),
           sj::defaulted("viewingSessionIds", out.viewing_session_ids),
           sj::defaulted("portBridging", out.port_bridging),
           sj::defaulted("keyFingerprint", out.key_fingerprint), sj::optional("via", out.via)},
          5});
}

Status<> read_json(sj::Value v, Project& out) {
  out = Project{};
  return read_record(v, {"Project",
                         {sj::required("id", out.id), sj::required("name", out.name),
                          sj::required("path", out.path), sj::required("persistent", out.persistent),
                          sj::optional("createdAt", out.created_at),
                          sj::defaulted("pathMissing", out.path_missing)},
                         5});
}

// The seven required keys are ones the writer puts out unconditionally. The writer also puts out
// titleRenamed, tuiMode and activity each time, yet input without them is accepted.
Status<> read_json(sj::Value v, TerminalSession& out) {
  out = TerminalSession{};
  return read_record(
      v, {"TerminalSession",
          {sj::required("id", out.id), sj::required("projectId", out.project_id),
           sj::required("title", out.title), sj::defaulted("titleRenamed", out.title_renamed),
           sj::required("cwd", out.cwd), sj::required("shellId", out.shell_id),
           sj::required("status", out.status), sj::required("createdAt", out.created_at),
           sj::optional("exitCode", out.exit_code), sj::defaulted("tuiMode", out.tui_mode),
           sj::defaulted("activity", out.activity),
           sj::optional("activitySince", out.activity_since),
           sj::optional("interactedAt", out.interacted_at), sj::defaulted("taskbar", out.taskbar),
           sj::optional("taskbarSince", out.taskbar_since),
           sj::defaulted("fullscreenApp", out.fullscreen_app)},
          15});
}

Status<> read_json(sj::Value v, DirectoryEntry& out) {
  out = DirectoryEntry{};
  return read_record(v, {"DirectoryEntry",
                         {sj::required("name", out.name), sj::required("path", out.path)}, 0});
}

Status<> read_json(sj::Value v, DirectoryListing& out) {
  out = DirectoryListing{};
  return read_record(v, {"DirectoryListing",
                         {sj::required("path", out.path), sj::optional("parentPath", out.parent_path),
                          sj::required("directories", out.directories)},
                         0});
}

Status<> read_json(sj::Value v, FileEntry& out) {
  out = FileEntry{};
  return read_record(v, {"FileEntry",
                         {sj::required("name", out.name), sj::required("path", out.path),
                          sj::required("isDir", out.is_dir), sj::required("size", out.size),
                          sj::optional("modifiedAt", out.modified_at)},
                         4});
}

Status<> read_json(sj::Value v, FileListing& out) {
  out = FileListing{};
  return read_record(v, {"FileListing",
                         {sj::required("path", out.path), sj::optional("parentPath", out.parent_path),
                          sj::required("entries", out.entries)},
                         0});
}

// Starts from an already parsed nlohmann value rather than from text, and returns the record or
// the error instead of filling a target.
Expected<Project> deserialize_project_map(const nlohmann::json& value) {
  return read_record_value<Project>(value);
}

Expected<TerminalSession> deserialize_terminal_session_map(const nlohmann::json& value) {
  return read_record_value<TerminalSession>(value);
}

}  // namespace pellora::state
