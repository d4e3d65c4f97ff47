#pragma once
// The records of the state file "pellora.json" and their JSON forms, plus the two small layouts
// written by the same code for others: "bridges.json" and the default-terminal status.
//
// Writing follows the key order and omission rules of each record; reading is strict (repeated
// keys, wrong types, integer ranges, nesting and trailing text all refused; errors name the record,
// the key, the line and the column). Secret values are plain here: sealing them at rest is the
// store's business (state_store.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>
#include "host/shells/shell_detect.h"
#include "host/records/network_records.h"
#include "host/records/prefs_patch.h"
#include "host/records/record_json.h"
#include "host/records/stored_device.h"
#include "host/records/workspace_records.h"

namespace pellora::state {

struct StoredHost {
  std::string id;
  std::string name;
  bool operator==(const StoredHost&) const = default;
};

struct NetworkState {
  std::optional<std::string> endpoint_id;
  std::optional<OverlayRelays> custom_relays;  // its token is a secret
  std::optional<std::string> host_secret;      // a secret
  std::optional<std::string> bound_by_device;
  std::optional<std::string> bound_account;
  std::vector<AccountDevice> account_devices;
  std::vector<std::string> departing_devices;
  std::vector<std::string> refused_push_grants;
  std::optional<std::string> reported_host_name;
  std::optional<std::string> pending_unbind;
  bool operator==(const NetworkState&) const = default;
};

struct Settings {
  std::string default_shell_id;
  std::uint16_t port = 47831;
  bool open_projects_in_new_windows = false;
  bool follow_working_directory = true;
  std::string terminal_dark_scheme_id;
  std::string terminal_light_scheme_id;
  bool terminal_high_contrast = false;
  std::uint64_t completion_notice_threshold_ms = 60000;
  bool completion_notice_enabled = true;
  bool mobile_completion_notice_enabled = true;
  bool forward_terminal_notices = true;
  bool sync_debug = false;
  bool keep_device_awake = false;
  bool keep_screen_on = false;
  bool terminal_path_links = true;
  bool confirm_close_running = true;
  bool confirm_close_running_mobile = true;
  bool crash_reports = true;
  bool operator==(const Settings&) const = default;
};

struct Launcher {
  std::string id;
  std::string name;
  std::string command;
  std::string shell_id;
  bool operator==(const Launcher&) const = default;
};

struct WindowGeometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

struct StoredState {
  StoredHost host;
  NetworkState network;
  std::vector<Project> projects;
  std::vector<std::string> project_order;
  std::vector<StoredDevice> devices;
  std::optional<StoredAccountCa> account_ca;
  bool account_ca_refused = false;
  std::vector<std::string> refused_certificates;
  Settings settings;
  std::vector<Launcher> launchers;
  DesktopPrefs desktop_prefs;
  std::optional<WindowGeometry> window_geometry;
  bool operator==(const StoredState&) const = default;
};

// ---- the login shell behind the default shell id ----

// The id of the shell new terminals use by default: the login shell's id ("bash", "zsh", ...), as
// shell detection names it; "sh" when none is found.
using LoginShellIdSource = std::string (*)();
// The same id from given detection sources (the passwd entry's shell first).
std::string login_shell_id_from(const sessions::ShellDetectSources& sources);
// Replaces the source for the whole process (tests); nullptr puts the system lookup back.
void set_login_shell_id_source(LoginShellIdSource source);
std::string login_shell_id();

// Every setting at its default; defaultShellId is `login_shell_id()`.
Settings settings_default();

// A new random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

// ---- JSON ----

nlohmann::ordered_json to_ordered_json(const StoredHost& v);
nlohmann::ordered_json to_ordered_json(const NetworkState& v);
nlohmann::ordered_json to_ordered_json(const Settings& v);
nlohmann::ordered_json to_ordered_json(const Launcher& v);
nlohmann::ordered_json to_ordered_json(const DesktopPrefs& v);
nlohmann::ordered_json to_ordered_json(const WindowGeometry& v);
nlohmann::ordered_json to_ordered_json(const StoredState& v);

Status<> read_json(sj::Value v, StoredHost& out);
Status<> read_json(sj::Value v, NetworkState& out);
Status<> read_json(sj::Value v, Settings& out);
Status<> read_json(sj::Value v, Launcher& out);
Status<> read_json(sj::Value v, DesktopPrefs& out);
Status<> read_json(sj::Value v, WindowGeometry& out);
Status<> read_json(sj::Value v, StoredState& out);

// The file's text: two-space indented, no final newline. Refuses a window geometry holding a
// non-finite number ("the window geometry is not a finite number"), which the reader would refuse.
Expected<std::string> serialize_stored_state(const StoredState& state);
// Reads the file's text strictly (secret values as they stand in the text).
Expected<StoredState> parse_stored_state(std::string_view text);

// ---- layouts for others ----

// One entry of "bridges.json".
struct BridgeFileEntry {
  std::string id;
  std::string mode;  // "listen-local" or "listen-peer"
  std::optional<std::uint16_t> port;
  std::optional<std::string> listen;
  std::string target;
  std::optional<std::string> peer;
  bool operator==(const BridgeFileEntry&) const = default;
};
// Compact: {"revision":N,"bridges":[{"id":..,"mode":..,"port":..,"listen":..,"target":..,"peer":..}]}
std::string serialize_bridges_file(std::uint64_t revision, const std::vector<BridgeFileEntry>& entries);

struct DefaultTerminalStatus {
  bool registered = false;
  std::optional<std::string> exe;
  std::optional<std::string> current_exe;
  std::optional<bool> exe_matches;
  bool operator==(const DefaultTerminalStatus&) const = default;
};
// A generic object (keys sorted): currentExe, exe, exeMatches, registered; absent values are null.
nlohmann::json serialize_default_terminal_status(const DefaultTerminalStatus& status);

}  // namespace pellora::state
