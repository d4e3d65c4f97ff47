/*
 * Assembles the state that one desktop window displays and writes it as an ordered JSON object.
 * state_for_window is the entry: it gathers the copies that must not be taken under the desktop
 * state lock, then holds that lock once while it fills a view from the stored settings, the window
 * registry and the shared snapshot builders. remote_access_status_word folds the overlay copy,
 * pairing and connectivity into one word for that view. The JSON writers read nothing but the
 * finished view, so they need no lock.
 */
#include "host/view/desktop_view.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "common/process_flags.h"
#include "host/core/window_registry.h"

namespace pellora::host {

namespace {

using nlohmann::ordered_json;

constexpr auto kSlowView = std::chrono::milliseconds(50);

}  // namespace

// The order of the branches decides what is shown when several conditions hold: with no paired
// device and no internet the word is "unpaired", and a node error stays hidden while the host is
// offline. An error text is filled in for "unavailable" and "failed" alone.
RemoteAccessView remote_access_status_word(const state::NetworkState& network,
                                           const OverlayStatusCopy& overlay, bool any_paired,
                                           bool online) {
  RemoteAccessView view;
  const auto& node = overlay.node;
  if (overlay.unavailable) {
    view.status = "unavailable";
    view.error = overlay.unavailable;
  } else if (!any_paired) {
    view.status = "unpaired";
  } else if (!online) {
    view.status = "offline";
  } else if (node && node->error_code) {
    view.status = "failed";
    view.error = node->error_message;
  } else if (!node || !node->home_relay) {
    view.status = "starting";
  } else {
    view.status = "online";
  }
  // The set reported by the overlay wins over the settings, so this mode can differ from
  // custom_relays below, which comes straight from the settings.
  view.relays = overlay.relays ? overlay.relays->mode : overlay_relays_wanted(network).mode;
  // The id does not depend on the status word: without a usable id from the node the stored one is
  // shown, even for "unavailable" or "offline".
  if (auto shown = overlay_public_status(network, overlay)) view.endpoint_id = shown->endpoint_id;
  if (node) view.home_relay = node->home_relay;
  view.custom_relays = network.custom_relays;
  return view;
}

ordered_json to_ordered_json(const RemoteAccessView& v) {
  ordered_json o = ordered_json::object();
  o["status"] = v.status;
  o["relays"] = v.relays;
  if (v.endpoint_id) o["endpointId"] = *v.endpoint_id;
  if (v.home_relay) o["homeRelay"] = *v.home_relay;
  if (v.error) o["error"] = *v.error;
  if (v.custom_relays) o["customRelays"] = state::to_ordered_json(*v.custom_relays);
  return o;
}

ordered_json to_ordered_json(const DesktopStateView& v) {
  ordered_json o = to_ordered_json(v.snapshot);
  o["currentProjectId"] = v.current_project_id;
  o["currentProjectOrigin"] = v.current_project_origin;
  if (v.selected_session_id) o["selectedSessionId"] = *v.selected_session_id;
  o["openProjectsInNewWindows"] = v.open_projects_in_new_windows;
  o["followWorkingDirectory"] = v.follow_working_directory;
  // Replaces the snapshot's key, which is left out while it is false.
  o.erase("syncDebug");
  // Erasing first moves the key to this place; assigning to an existing key of an ordered object
  // would keep its earlier position.
  o["syncDebug"] = v.sync_debug;
  o["remoteAccess"] = to_ordered_json(v.remote_access);
  o["isDefaultTerminal"] = v.is_default_terminal;
  o["systemPrefersDark"] = v.system_prefers_dark;
  o["firewall"] = to_ordered_json(v.firewall);
  // An unset batch leaves the key out, while a batch that is set but empty still yields an object
  // with an empty list.
  if (v.resume) {
    ordered_json resume = ordered_json::object();
    resume["sessionIds"] = *v.resume;
    o["resume"] = std::move(resume);
  }
  o["crashReports"] = v.crash_reports;
  if (v.account_id) o["accountId"] = *v.account_id;
  o["desktopPrefs"] = state::to_ordered_json(v.desktop_prefs);
  return o;
}

DesktopStateView state_for_window(HostCore& core, const std::string& label) {
  // 1. What other locks guard, before "desktop state".
  auto bridges = bridge_statuses_copy(core);
  auto resume = state::resume_batch_take(core);
  // Copied rather than referenced, so a reset of the seams after this line does not change the
  // functions used by the rest of the call.
  const SnapshotSeams seams = snapshot_seams();
  const auto gate_key = seams.gate_host_key(core);
  const auto overlay = seams.overlay_status_snapshot(core);

  DesktopStateView view;
  {
    // 2.
    NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("state_for_window", label);
    // Started once the lock is held, so time spent waiting for it is not counted.
    const auto started = std::chrono::steady_clock::now();
    const DesktopState& ds = core.desktop_state;
    const state::StoredState& stored = ds.store.state;
    const state::Settings& settings = stored.settings;

    // 3. The window's part.
    if (const std::string* project = windows_project_of_label(ds.windows, label)) {
      view.current_project_id = *project;
      // The selection is kept per project, not per window: two windows on the same project get the
      // same selected session.
      auto selected = ds.selected_sessions.find(*project);
      if (selected != ds.selected_sessions.end()) view.selected_session_id = selected->second;
    }
    view.current_project_origin =
        windows_flag_of_label(ds.windows, label) == kOriginHost ? "host" : "user";

    // 4. Presence, remote access and the workspace part.
    const auto present = remote_clients_presence(core);
    // internet_online, like firewall_status_current further down, runs under the lock, so a slow
    // answer lengthens the hold.
    view.remote_access = remote_access_status_word(stored.network, overlay, !stored.devices.empty(),
                                                   seams.internet_online(core));
    view.snapshot = session_records_for_view(ds, present, std::move(bridges));
    // With false, push_ready stays as the stored device entries have it.
    snapshot_complete(view.snapshot, ds, gate_key, overlay, false);

    // 5. Settings and status.
    view.open_projects_in_new_windows = settings.open_projects_in_new_windows;
    view.follow_working_directory = settings.follow_working_directory;
    view.sync_debug = state::sync_debug_enabled();
    view.is_default_terminal = default_terminal_cached(core);
    view.system_prefers_dark = core.system_prefers_dark.load();
    view.firewall = seams.firewall_status_current(core, settings.port);
    view.resume = std::move(resume);
    view.crash_reports = settings.crash_reports;
    view.account_id = stored.network.bound_account;
    view.desktop_prefs = stored.desktop_prefs;
    (void)state::crash_reports_set_user(view.account_id);

    // 6.
    const auto held = std::chrono::steady_clock::now() - started;
    // The comparison uses the full clock resolution but the log shows whole milliseconds: a hold
    // of 50.4 ms is logged as held=50ms, one of exactly 50 ms is not logged.
    if (held > kSlowView && state::sync_debug_enabled()) {
      state::debug_log("lock", fmt::format("state_for_window SLOW label={} held={}ms", label,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(held)
                                               .count()));
    }
    // 7.
    state::debug_scope_exit(scope);
  }
  return view;
}

}  // namespace pellora::host
