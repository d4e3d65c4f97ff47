#pragma once
// The workspace as one record: the `Snapshot` that devices receive (and the command line reads),
// built from the desktop state under one hold of "desktop state", with the bridge statuses, the
// gate's host key and the overlay status copied out before that lock is taken.
//
// The parts of the host that report the gate, the overlay node, the firewall and the colour schemes
// are reached through `snapshot_seams()`; until they put their own answers in place the seams give
// what a host without them knows: no gate key, no overlay status, the firewall before its first
// check, the internet reachable, and the default colour schemes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/shells/shell_detect.h"
#include "host/records/network_records.h"
#include "host/store/state_file.h"
#include "host/records/workspace_records.h"

namespace pellora::host {

struct HostCore;
struct DesktopState;

// The `os` of this build, and the default shell id when no shell is listed at all.
inline constexpr const char* kSnapshotOs = "linux";
inline constexpr const char* kDefaultShellFallback = "sh";

// ---- the overlay, as its supervision reports it ----

struct OverlayNodeStatus {
  std::optional<std::string> endpoint_id;
  std::optional<std::string> home_relay;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};

// A copy of the overlay's supervision record: the relay set in use (none before the node started),
// the node's last status, and why remote access is unavailable for this run.
struct OverlayStatusCopy {
  std::optional<state::OverlayRelays> relays;
  std::optional<OverlayNodeStatus> node;
  std::optional<std::string> unavailable;
};

// The overlay part shown to clients.
struct OverlayPublicStatus {
  std::string endpoint_id;
  state::OverlayRelays relays;
  std::optional<std::string> home_relay;  // omitted when absent
  bool operator==(const OverlayPublicStatus&) const = default;
};

// The relay setting in effect: the stored custom relays, else the built-in public setting.
state::OverlayRelays overlay_relays_wanted(const state::NetworkState& network);

// Exactly 64 characters, each 0-9 or a-f.
bool overlay_endpoint_id_valid(const std::string& id);

// The node's endpoint id when valid, else the stored one; none when there is neither. The relays
// are the set in use, else the wanted one; the home relay comes from the node's status.
std::optional<OverlayPublicStatus> overlay_public_status(const state::NetworkState& network,
                                                         const OverlayStatusCopy& overlay);

// ---- the firewall ----

struct FirewallReachability {
  std::string state;
  std::uint16_t port = 0;
  bool reachable = false;
  bool prompt = false;
  bool operator==(const FirewallReachability&) const = default;
};

// ---- push targets ----

struct PushTarget {
  enum class Kind : std::uint8_t { Grant, SealKey };
  Kind kind = Kind::Grant;
  std::string value;
  bool operator==(const PushTarget&) const = default;
};

// None unless the stored device has a push token; then its push grant, else its push seal key;
// none when it has neither (or no device has the id).
std::optional<PushTarget> store_device_push_target(const state::StoredState& stored,
                                                   const std::string& device_id);

// ---- the seams ----

struct SnapshotSeams {
  // The gate's host key fingerprint from its last status; none when it has reported none.
  std::function<std::optional<std::string>(HostCore&)> gate_host_key;
  // A copy of the overlay's supervision record ("overlay" taken alone).
  std::function<OverlayStatusCopy(HostCore&)> overlay_status_snapshot;
  // Whether the last internet probe succeeded.
  std::function<bool(HostCore&)> internet_online;
  // The firewall's verdict for the LAN port (taken with "firewall status" inside "desktop state").
  std::function<FirewallReachability(HostCore&, std::uint16_t port)> firewall_status_current;
  // The colour scheme view from the theme settings.
  std::function<nlohmann::ordered_json(const state::Settings&)> terminal_theme;
};

// The process-wide seams; every one is set (to the answers above until replaced).
SnapshotSeams& snapshot_seams();
// Puts every seam back to its answer above.
void snapshot_seams_reset();

// The colour scheme view from the built-in table: the stored ids resolved for their modes, the
// high-contrast switch, both schemes in full and every option in table order.
nlohmann::ordered_json terminal_theme_default(const state::Settings& settings);

// ---- the records ----

struct SnapshotHost {
  std::string id;
  std::string name;
  std::string version;
  std::string os;
  std::string key_fingerprint;                          // omitted when empty
  std::optional<std::string> account_ca_fingerprint;    // omitted when absent
  bool account_ca_refused = false;                      // omitted when false
  bool operator==(const SnapshotHost&) const = default;
};

struct Snapshot {
  SnapshotHost host;
  std::vector<state::Project> projects;
  std::vector<state::TerminalSession> sessions;
  std::vector<state::DeviceEntry> devices;
  std::vector<std::string> desktop_active_session_ids;
  std::vector<std::string> look_here_session_ids;
  std::vector<sessions::ShellProfile> shells;
  std::string default_shell_id;
  nlohmann::ordered_json terminal_theme;
  std::uint64_t completion_notice_threshold_ms = 0;
  bool completion_notice_enabled = false;
  bool mobile_completion_notice_enabled = false;
  bool keep_device_awake = false;
  bool keep_screen_on = false;
  bool terminal_path_links = false;
  bool confirm_close_running = false;
  bool confirm_close_running_mobile = false;
  bool forward_terminal_notices = false;
  std::vector<state::AccountDevice> account_devices;  // omitted when empty
  std::vector<state::PortBridgeStatus> port_bridge_statuses;
  bool sync_debug = false;                             // omitted when false
  std::optional<OverlayPublicStatus> overlay;          // omitted when absent
};

nlohmann::ordered_json to_ordered_json(const OverlayPublicStatus& v);
nlohmann::ordered_json to_ordered_json(const FirewallReachability& v);
nlohmann::ordered_json to_ordered_json(const SnapshotHost& v);
nlohmann::ordered_json to_ordered_json(const Snapshot& v);

// ---- the workspace lists ----

// The detected shells, then one profile per saved launcher in stored order: the launcher's id and
// name with the executable and args of the detected shell it names (empty when none), and its
// command and shell id.
std::vector<sessions::ShellProfile> shells_collect(const DesktopState& ds);

// The stored default shell id when a listed profile has it, else the first profile's id, else "sh".
std::string default_shell_id_for(const state::Settings& settings,
                                 const std::vector<sessions::ShellProfile>& shells);

// A transient project is listed when no saved project has its folder and it has a live session or
// a window shows it (or it is pinned).
bool transient_project_visible(const DesktopState& ds, const state::Project& project);

// A copy with `pathMissing` recomputed: true when the folder is not an existing directory (links
// followed; any error counts as missing). Every project handed out passes through here.
state::Project project_with_presence(state::Project project);

// The saved projects in stored order, then the transient projects that are listed, each with
// `pathMissing` recomputed.
std::vector<state::Project> list_projects_ordered(const DesktopState& ds);

// The session order's ids that have a live session, then the other live sessions by createdAt and
// id (bytewise).
std::vector<std::string> session_ids_ordered(const DesktopState& ds);

// Viewer id (a device id, or a client id for a device not yet known) -> the sessions it holds a
// remote viewport on, in session order.
std::map<std::string, std::vector<std::string>> session_view_entries(const DesktopState& ds);

// ---- building ----

// The workspace part of a snapshot from the desktop state (held by the caller), the present device
// ids and the bridge statuses: no gate key, no overlay, and each device's stored pushReady.
Snapshot session_records_for_view(const DesktopState& ds, const std::set<std::string>& present,
                                  std::vector<state::PortBridgeStatus> bridges);

// Sets the gate key, the overlay's public status and each device's pushReady on a snapshot built
// by session_records_for_view ("desktop state" held).
void snapshot_complete(Snapshot& snapshot, const DesktopState& ds,
                       const std::optional<std::string>& gate_key, const OverlayStatusCopy& overlay,
                       bool push_ready_from_targets);

// The bridge statuses under "bridge state", released again.
std::vector<state::PortBridgeStatus> bridge_statuses_copy(HostCore& core);

// The snapshot for devices: the bridge statuses, gate key and overlay status first, then everything
// else under one hold of "desktop state" (scope trace "snapshot").
Snapshot state_build_snapshot(HostCore& core);

}  // namespace pellora::host

namespace pellora::sessions {
// "id", "name", "executable", "args", then "launcher" {"command", "shellId"} when present.
nlohmann::ordered_json to_ordered_json(const ShellProfile& v);
}  // namespace pellora::sessions
