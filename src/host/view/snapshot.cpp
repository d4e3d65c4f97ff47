/*
 * Builds the workspace snapshot from the desktop state and writes it and its records as ordered
 * JSON. state_build_snapshot copies the bridge statuses, gate key and overlay status first, then
 * takes the desktop state lock, lets session_records_for_view fill the lists and settings, and has
 * snapshot_complete add what came from the copies. Answers owned by other parts of the host come
 * through a shared table of replaceable functions, the seams, which starts out with neutral
 * defaults. The helpers that take a DesktopState do no locking of their own, so their caller must
 * hold the desktop state lock.
 */
#include "host/view/snapshot.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "host/road/activity.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "common/paths.h"
#include "host/core/window_registry.h"
#include "host/stream/scheme_table.h"
#include "pellora/version.h"

namespace pellora::sessions {

nlohmann::ordered_json to_ordered_json(const ShellProfile& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["executable"] = v.executable;
  o["args"] = v.args;
  // The key is present for profiles made from a launcher; its absence marks a plain shell.
  if (v.launcher) {
    nlohmann::ordered_json launcher = nlohmann::ordered_json::object();
    launcher["command"] = v.launcher->command;
    launcher["shellId"] = v.launcher->shell_id;
    o["launcher"] = std::move(launcher);
  }
  return o;
}

}  // namespace pellora::sessions

namespace pellora::host {

namespace {

using nlohmann::ordered_json;

// ---- the seams' answers before their owners come ----

void seams_fill_defaults(SnapshotSeams& seams) {
  seams.gate_host_key = [](HostCore&) -> std::optional<std::string> { return std::nullopt; };
  seams.overlay_status_snapshot = [](HostCore&) { return OverlayStatusCopy{}; };
  // Answering true keeps the remote access word from becoming "offline" until a real check is
  // installed.
  seams.internet_online = [](HostCore&) { return true; };
  seams.firewall_status_current = [](HostCore&, std::uint16_t port) {
    return FirewallReachability{"unsupported", port, true, false};
  };
  seams.terminal_theme = terminal_theme_default;
}

}  // namespace

// ---- the overlay ----

state::OverlayRelays overlay_relays_wanted(const state::NetworkState& network) {
  // A custom set replaces the public one as a whole; the two are not merged.
  return network.custom_relays ? *network.custom_relays : state::overlay_relays_public();
}

// Accepts exactly 64 lowercase hex digits, the length of 32 bytes in hex. An empty id, one of 63
// characters or one with an uppercase "A" is refused.
bool overlay_endpoint_id_valid(const std::string& id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Prefers the id the running node reports, provided it has the right form, and otherwise falls
// back to the one in the network settings. With neither there is no status at all, and the
// snapshot leaves out its "overlay" key.
std::optional<OverlayPublicStatus> overlay_public_status(const state::NetworkState& network,
                                                         const OverlayStatusCopy& overlay) {
  std::optional<std::string> endpoint;
  if (overlay.node && overlay.node->endpoint_id && overlay_endpoint_id_valid(*overlay.node->endpoint_id)) {
    endpoint = overlay.node->endpoint_id;
  } else if (network.endpoint_id) {
    endpoint = network.endpoint_id;
  }
  if (!endpoint) return std::nullopt;
  OverlayPublicStatus status;
  status.endpoint_id = std::move(*endpoint);
  status.relays = overlay.relays ? *overlay.relays : overlay_relays_wanted(network);
  // Taken from the node even when the id came from the settings, so a stored id can appear beside
  // a live relay.
  if (overlay.node) status.home_relay = overlay.node->home_relay;
  return status;
}

// ---- push targets ----

std::optional<PushTarget> store_device_push_target(const state::StoredState& stored,
                                                   const std::string& device_id) {
  for (const auto& device : stored.devices) {
    if (device.entry.id != device_id) continue;
    // The token is the precondition: without it a grant or seal key alone gives no target.
    if (!device.push_token) return std::nullopt;
    // A grant takes precedence when the device has both a grant and a seal key.
    if (device.push_grant) return PushTarget{PushTarget::Kind::Grant, *device.push_grant};
    if (device.push_seal_key) return PushTarget{PushTarget::Kind::SealKey, *device.push_seal_key};
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- the seams ----

SnapshotSeams& snapshot_seams() {
  // Filled on first use, which the language makes thread-safe. Later writes through the returned
  // reference are not synchronised here, so seams should be installed before other threads copy or
  // call them.
  static SnapshotSeams seams = [] {
    SnapshotSeams filled;
    seams_fill_defaults(filled);
    return filled;
  }();
  return seams;
}

// Overwrites the functions in place: references to the table see the defaults at once, while
// copies taken earlier keep the functions they had.
void snapshot_seams_reset() { seams_fill_defaults(snapshot_seams()); }

ordered_json terminal_theme_default(const state::Settings& settings) {
  return stream::terminal_theme_view(settings.terminal_dark_scheme_id,
                                     settings.terminal_light_scheme_id,
                                     settings.terminal_high_contrast);
}

// ---- the records ----

ordered_json to_ordered_json(const OverlayPublicStatus& v) {
  ordered_json o = ordered_json::object();
  o["endpointId"] = v.endpoint_id;
  o["relays"] = state::to_ordered_json(v.relays);
  if (v.home_relay) o["homeRelay"] = *v.home_relay;
  return o;
}

ordered_json to_ordered_json(const FirewallReachability& v) {
  ordered_json o = ordered_json::object();
  o["state"] = v.state;
  o["port"] = v.port;
  o["reachable"] = v.reachable;
  o["prompt"] = v.prompt;
  return o;
}

ordered_json to_ordered_json(const SnapshotHost& v) {
  ordered_json o = ordered_json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["version"] = v.version;
  o["os"] = v.os;
  // snapshot_complete stores an empty text when there is no gate key, and that drops the key here.
  if (!v.key_fingerprint.empty()) o["keyFingerprint"] = v.key_fingerprint;
  if (v.account_ca_fingerprint) o["accountCaFingerprint"] = *v.account_ca_fingerprint;
  if (v.account_ca_refused) o["accountCaRefused"] = true;
  return o;
}

ordered_json to_ordered_json(const Snapshot& v) {
  ordered_json o = ordered_json::object();
  o["host"] = to_ordered_json(v.host);
  o["projects"] = state::ordered_array(v.projects);
  o["sessions"] = state::ordered_array(v.sessions);
  o["devices"] = state::ordered_array(v.devices);
  o["desktopActiveSessionIds"] = v.desktop_active_session_ids;
  o["lookHereSessionIds"] = v.look_here_session_ids;
  o["shells"] = state::ordered_array(v.shells);
  o["defaultShellId"] = v.default_shell_id;
  // A default-constructed JSON value is null, so a theme that was not filled in goes out as an
  // empty object instead.
  o["terminalTheme"] = v.terminal_theme.is_null() ? ordered_json::object() : v.terminal_theme;
  o["completionNoticeThresholdMs"] = v.completion_notice_threshold_ms;
  o["completionNoticeEnabled"] = v.completion_notice_enabled;
  o["mobileCompletionNoticeEnabled"] = v.mobile_completion_notice_enabled;
  o["keepDeviceAwake"] = v.keep_device_awake;
  o["keepScreenOn"] = v.keep_screen_on;
  o["terminalPathLinks"] = v.terminal_path_links;
  o["confirmCloseRunning"] = v.confirm_close_running;
  o["confirmCloseRunningMobile"] = v.confirm_close_running_mobile;
  o["forwardTerminalNotices"] = v.forward_terminal_notices;
  if (!v.account_devices.empty()) o["accountDevices"] = state::ordered_array(v.account_devices);
  o["portBridgeStatuses"] = state::ordered_array(v.port_bridge_statuses);
  o["fileServer"] = ordered_json::object();
  // Written only when true. The desktop view erases this key and writes its own, which is present
  // for false too.
  if (v.sync_debug) o["syncDebug"] = true;
  if (v.overlay) o["overlay"] = to_ordered_json(*v.overlay);
  return o;
}

// ---- the workspace lists ----

std::vector<sessions::ShellProfile> shells_collect(const DesktopState& ds) {
  // Starts with the shells as they stand and appends one profile per launcher, so launchers come
  // after the shells in the list.
  std::vector<sessions::ShellProfile> profiles = ds.shells;
  for (const auto& launcher : ds.store.state.launchers) {
    sessions::ShellProfile profile;
    profile.id = launcher.id;
    profile.name = launcher.name;
    // Looks in ds.shells, not in the growing result, so a launcher cannot resolve to another
    // launcher.
    const auto shell = std::find_if(ds.shells.begin(), ds.shells.end(),
                                    [&](const sessions::ShellProfile& s) { return s.id == launcher.shell_id; });
    // When the shell is gone the launcher is still listed, with executable and args left at their
    // defaults and its shell id still naming the missing shell.
    if (shell != ds.shells.end()) {
      profile.executable = shell->executable;
      profile.args = shell->args;
    }
    profile.launcher = sessions::ShellProfileLauncher{launcher.command, launcher.shell_id};
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

// Falls back in steps: the configured id if it is in the list, which may also be a launcher's,
// then the first entry, then a constant for an empty list. A configured shell that has disappeared
// therefore changes the answer but not the setting.
std::string default_shell_id_for(const state::Settings& settings,
                                 const std::vector<sessions::ShellProfile>& shells) {
  const bool listed = std::any_of(shells.begin(), shells.end(), [&](const sessions::ShellProfile& s) {
    return s.id == settings.default_shell_id;
  });
  if (listed) return settings.default_shell_id;
  if (!shells.empty()) return shells.front().id;
  return kDefaultShellFallback;
}

bool transient_project_visible(const DesktopState& ds, const state::Project& project) {
  // Paths are compared by folder key rather than as text. A saved project for the same folder
  // hides the transient one, even if that one has sessions.
  const std::string key = state::folder_key(project.path, state::RootKey::slash);
  for (const auto& saved : ds.store.state.projects) {
    if (state::folder_key(saved.path, state::RootKey::slash) == key) return false;
  }
  const bool has_session = std::any_of(ds.sessions.begin(), ds.sessions.end(), [&](const auto& entry) {
    return entry.second.session.project_id == project.id;
  });
  // Without a session, a transient project stays visible only as long as the window registry knows
  // its id.
  return has_session || windows_is_known(ds.windows, project.id);
}

// Works on its own copy, so the stored project is not changed. The error_code overload reports
// failure as false instead of throwing: a path that cannot be examined, or that names a file,
// counts as missing. This asks the file system once per listed project, under the lock held by the
// snapshot builders.
state::Project project_with_presence(state::Project project) {
  std::error_code ec;
  project.path_missing = !std::filesystem::is_directory(std::filesystem::path(project.path), ec);
  return project;
}

std::vector<state::Project> list_projects_ordered(const DesktopState& ds) {
  std::vector<state::Project> projects;
  for (const auto& project : ds.store.state.projects) projects.push_back(project_with_presence(project));
  for (const auto& [id, project] : ds.transient_projects) {
    if (transient_project_visible(ds, project)) projects.push_back(project_with_presence(project));
  }
  // Position in the live order (first mention); unordered projects after them, by id bytes.
  std::map<std::string, std::size_t> position;
  // emplace keeps the first index of a repeated id: the order a, b, a gives a=0 and b=1.
  for (std::size_t i = 0; i < ds.project_order.size(); ++i) position.emplace(ds.project_order[i], i);
  // One past the last index, so projects missing from the order rank behind every placed one.
  const std::size_t unplaced = ds.project_order.size();
  auto rank = [&](const state::Project& p) {
    auto it = position.find(p.id);
    return it != position.end() ? it->second : unplaced;
  };
  // With the order p3, p1 and the projects p1, p2, p3, p0 the result is p3, p1, p0, p2. Entries
  // that compare equal share an id, and the stable sort then keeps saved projects before transient
  // ones.
  std::stable_sort(projects.begin(), projects.end(), [&](const state::Project& a, const state::Project& b) {
    const std::size_t ra = rank(a);
    const std::size_t rb = rank(b);
    if (ra != rb) return ra < rb;
    if (ra == unplaced) return a.id < b.id;
    return false;
  });
  return projects;
}

// Live sessions named in session_order come first, the remaining ones follow by creation time and
// then id. With the order s3, gone, s3 and the sessions s1 (created 20), s2 (created 10) and s3,
// the result is s3, s2, s1.
std::vector<std::string> session_ids_ordered(const DesktopState& ds) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& id : ds.session_order) {
    // Skips ids whose session no longer exists and, through the set, repeated ones.
    if (ds.sessions.count(id) != 0 && seen.insert(id).second) ids.push_back(id);
  }
  // Pointers into ds.sessions avoid copying the sessions for the sort; they hold as long as the
  // map is not changed.
  std::vector<const state::TerminalSession*> rest;
  for (const auto& [id, live] : ds.sessions) {
    if (seen.count(id) == 0) rest.push_back(&live.session);
  }
  std::sort(rest.begin(), rest.end(), [](const state::TerminalSession* a, const state::TerminalSession* b) {
    return std::tie(a->created_at, a->id) < std::tie(b->created_at, b->id);
  });
  for (const auto* session : rest) ids.push_back(session->id);
  return ids;
}

// Inverts the sessions' viewports into a map from remote viewer id to the sessions it views.
// Walking the ordered ids gives each viewer's list the same order as the snapshot's session list.
std::map<std::string, std::vector<std::string>> session_view_entries(const DesktopState& ds) {
  std::map<std::string, std::vector<std::string>> viewing;
  for (const auto& id : session_ids_ordered(ds)) {
    // at() relies on every session's own id being equal to its map key, because
    // session_ids_ordered returns the session's id for those not in session_order. A mismatch
    // would throw here.
    for (const auto& [key, viewport] : ds.sessions.at(id).viewports) {
      if (key.kind == sessions::ViewerKey::Kind::Remote) viewing[key.id].push_back(id);
    }
  }
  return viewing;
}

// ---- building ----

Snapshot session_records_for_view(const DesktopState& ds, const std::set<std::string>& present,
                                  std::vector<state::PortBridgeStatus> bridges) {
  // Everything is copied into the snapshot, so the result can be used after the lock is released.
  // The host's key fingerprint and the overlay are not filled here; snapshot_complete has to
  // follow.
  const state::StoredState& stored = ds.store.state;
  const state::Settings& settings = stored.settings;
  Snapshot snap;

  snap.host.id = stored.host.id;
  snap.host.name = stored.host.name;
  snap.host.version = kVersion;
  snap.host.os = kSnapshotOs;
  if (stored.account_ca) snap.host.account_ca_fingerprint = stored.account_ca->fingerprint;
  snap.host.account_ca_refused = stored.account_ca_refused;

  snap.projects = list_projects_ordered(ds);
  for (const auto& id : session_ids_ordered(ds)) snap.sessions.push_back(ds.sessions.at(id).session);

  const auto viewing = session_view_entries(ds);
  for (const auto& device : stored.devices) {
    state::DeviceEntry row = device.entry;
    // Presence, account binding and viewed sessions are worked out anew for each snapshot and
    // overwrite whatever the stored entry holds.
    row.online = present.count(row.id) != 0;
    row.account_bound = device.account.has_value();
    auto seen = viewing.find(row.id);
    row.viewing_session_ids = seen != viewing.end() ? seen->second : std::vector<std::string>{};
    snap.devices.push_back(std::move(row));
  }

  // The set merges windows that show the same session, so two windows on s1 contribute a single
  // id.
  std::set<std::string> active;
  for (const auto& [label, session_id] : ds.windows.active_session) active.insert(session_id);
  snap.desktop_active_session_ids = set_sorted_texts(active);
  std::set<std::string> look_here;
  for (const auto& [id, live] : ds.sessions) {
    if (live.notice_pending) look_here.insert(id);
  }
  snap.look_here_session_ids = set_sorted_texts(look_here);

  snap.shells = shells_collect(ds);
  // Must follow shells_collect, since the default is chosen from the finished list, launchers
  // included.
  snap.default_shell_id = default_shell_id_for(settings, snap.shells);
  // Read from the shared seams, not from the copy the caller made. A seam holding no function
  // falls back to the built-in theme, because calling an empty std::function would throw.
  const auto theme = snapshot_seams().terminal_theme;
  snap.terminal_theme = theme ? theme(settings) : terminal_theme_default(settings);
  snap.completion_notice_threshold_ms = completion_threshold_ms(settings);
  snap.completion_notice_enabled = settings.completion_notice_enabled;
  snap.mobile_completion_notice_enabled = settings.mobile_completion_notice_enabled;
  snap.keep_device_awake = settings.keep_device_awake;
  snap.keep_screen_on = settings.keep_screen_on;
  snap.terminal_path_links = settings.terminal_path_links;
  snap.confirm_close_running = settings.confirm_close_running;
  snap.confirm_close_running_mobile = settings.confirm_close_running_mobile;
  snap.forward_terminal_notices = settings.forward_terminal_notices;
  // Without a bound account the list stays empty, even if devices are still stored, and the JSON
  // then has no "accountDevices" key.
  if (stored.network.bound_account) snap.account_devices = stored.network.account_devices;
  snap.port_bridge_statuses = std::move(bridges);
  snap.sync_debug = state::sync_debug_enabled();
  return snap;
}

void snapshot_complete(Snapshot& snapshot, const DesktopState& ds,
                       const std::optional<std::string>& gate_key, const OverlayStatusCopy& overlay,
                       bool push_ready_from_targets) {
  snapshot.host.key_fingerprint = gate_key.value_or("");
  snapshot.overlay = overlay_public_status(ds.store.state.network, overlay);
  // The full snapshot passes true; a window's view passes false and keeps the entries' own
  // push_ready.
  if (!push_ready_from_targets) return;
  for (auto& row : snapshot.devices) {
    // Ready means that a target can be formed: a token together with a grant or a seal key.
    row.push_ready = store_device_push_target(ds.store.state, row.id).has_value();
  }
}

// The returned copy is made before the guard releases the lock. Both callers finish this call
// before taking the desktop state lock, so the two locks are not held together; keep that order.
std::vector<state::PortBridgeStatus> bridge_statuses_copy(HostCore& core) {
  NamedGuard guard(core.bridge_state_lock);
  return core.bridge_state.statuses;
}

Snapshot state_build_snapshot(HostCore& core) {
  auto bridges = bridge_statuses_copy(core);
  const SnapshotSeams seams = snapshot_seams();
  // Asked before the desktop state lock is taken, as is the overlay status, so these functions do
  // not run inside the hold.
  const auto gate_key = seams.gate_host_key(core);
  const auto overlay = seams.overlay_status_snapshot(core);

  NamedGuard guard(core.desktop_state_lock);
  auto scope = state::debug_scope_enter("snapshot");
  const auto present = remote_clients_presence(core);
  // The statuses are moved in, which leaves the local list unusable afterwards.
  Snapshot snap = session_records_for_view(core.desktop_state, present, std::move(bridges));
  snapshot_complete(snap, core.desktop_state, gate_key, overlay, true);
  state::debug_scope_exit(scope);
  return snap;
}

}  // namespace pellora::host
