#pragma once
// What one desktop window receives of the workspace: every key of the snapshot, followed by the
// keys that only make sense for that window (its project, its origin and selection, host-side
// settings and status). It travels as a generic JSON value, so its keys come out sorted bytewise,
// and "syncDebug" is written once, always.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/records/prefs_patch.h"
#include "host/view/snapshot.h"

namespace pellora::host {

// Remote access as the settings page shows it.
struct RemoteAccessView {
  std::string status;  // "unavailable", "unpaired", "offline", "failed", "starting", "online"
  std::string relays;  // mode of the relay set in use (or wanted)
  std::optional<std::string> endpoint_id;
  std::optional<std::string> home_relay;
  std::optional<std::string> error;
  std::optional<state::OverlayRelays> custom_relays;  // with its token
  bool operator==(const RemoteAccessView&) const = default;
};

// The first rule that holds: the overlay is unavailable for this run; no device is paired; the
// internet is unreachable; the node reported an error; the node has no status or no home relay yet
// ("starting"); else "online".
RemoteAccessView remote_access_status_word(const state::NetworkState& network,
                                           const OverlayStatusCopy& overlay, bool any_paired,
                                           bool online);

struct DesktopStateView {
  Snapshot snapshot;
  std::string current_project_id;      // empty when the window shows no project
  std::string current_project_origin;  // "host" or "user"
  std::optional<std::string> selected_session_id;
  bool open_projects_in_new_windows = false;
  bool follow_working_directory = false;
  bool sync_debug = false;
  RemoteAccessView remote_access;
  bool is_default_terminal = false;
  bool system_prefers_dark = false;
  FirewallReachability firewall;
  std::optional<std::vector<std::string>> resume;  // waiting session ids, sorted
  bool crash_reports = false;
  std::optional<std::string> account_id;
  state::DesktopPrefs desktop_prefs;
};

nlohmann::ordered_json to_ordered_json(const RemoteAccessView& v);
// The view's keys in their listed order; to_value sorts them.
nlohmann::ordered_json to_ordered_json(const DesktopStateView& v);

// The view for a window label: the bridge statuses, the resume batch, the gate key and the overlay
// status are copied first; then, under one hold of "desktop state" (scope trace "state_for_window"
// with the label), the window's part, the workspace part and the status records. Hands the bound
// account to the crash reporter; with sync debug on, a hold of over 50 ms is logged under "lock".
DesktopStateView state_for_window(HostCore& core, const std::string& label);

}  // namespace pellora::host
