/*
 * Turns the stored state into JSON text and back, and supplies the defaults and ids that new
 * records need. Writing runs from serialize_stored_state through the nested to_ordered_json
 * overloads, which add their keys in a fixed order, to dump_pretty. Reading runs from
 * parse_stored_state to the read_json overloads, which reset their target and then fill it from a
 * table of fields. The two directions share nothing but the key spellings, so a key added or
 * renamed on one side needs the same change on the other. The only state kept between calls is the
 * atomic login shell source.
 */
#include "host/store/state_file.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "host/shells/shell_detect.h"
#include "host/stream/scheme_defaults.h"

namespace pellora::state {

namespace {

// Null means the shells are detected on each request. It is atomic because it may be replaced
// while another thread asks for the login shell.
std::atomic<LoginShellIdSource> g_login_shell_source{nullptr};


using ojson = nlohmann::ordered_json;

// For keys that stay in the file even without a value: an absent string becomes JSON null, while
// an empty string stays an empty string.
ojson opt_or_null(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Starting from array() makes an empty list come out as [] and not as null, which is what a
// default-built JSON value would give.
ojson string_array(const std::vector<std::string>& v) {
  ojson out = ojson::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// A sorted generic value as an ordered one with the same (sorted) key order.
ojson ordered_from_generic(const nlohmann::json& v) {
  // A plain nlohmann::json object iterates in key order, so inserting in that order fixes the
  // layout: members set as b, then a are written as a, then b. The recursion does the same at
  // every depth, while arrays keep their element order.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      ojson out = ojson::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ordered_from_generic(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      ojson out = ojson::array();
      for (const auto& item : v) out.push_back(ordered_from_generic(item));
      return out;
    }
    case nlohmann::json::value_t::string: return ojson(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return ojson(v.get<bool>());
    // Signed and unsigned integers are copied through separate types so that no value changes:
    // 18446744073709551615 fits the unsigned type but would not survive a pass through int64.
    case nlohmann::json::value_t::number_integer: return ojson(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return ojson(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return ojson(v.get<double>());
    // Null ends up here, and so does any kind that has no JSON text form, such as binary.
    default: return ojson(nullptr);
  }
}

// Gives read_account_devices the untyped signature that a hand-built field entry needs. The cast
// is valid only when the entry's target is a vector of AccountDevice, as it is in the NetworkState
// table.
Status<> read_account_devices_erased(sj::Value v, void* target) {
  return read_account_devices(v, *static_cast<std::vector<AccountDevice>*>(target));
}

}  // namespace

// Takes effect from the next login_shell_id call; passing null goes back to detection.
void set_login_shell_id_source(LoginShellIdSource source) { g_login_shell_source.store(source); }

// The first detected shell wins, so the order given by shells_detect decides the result; with none
// detected the id is "sh".
std::string login_shell_id_from(const sessions::ShellDetectSources& sources) {
  auto shells = sessions::shells_detect(sources);
  if (shells.empty()) return "sh";
  return shells.front().id;
}

std::string login_shell_id() {
  // Loaded once into a local, so the null check and the call see the same pointer even when
  // another thread replaces the source in between.
  auto source = g_login_shell_source.load();
  return source != nullptr ? source() : login_shell_id_from(sessions::shell_detect_sources_default());
}

// Only the three ids worked out at run time are set here; the other settings keep the initial
// values of the struct. Finding the shell may run a full detection, so this is not a free
// constructor.
Settings settings_default() {
  Settings s;
  s.default_shell_id = login_shell_id();
  s.terminal_dark_scheme_id = stream::default_dark_scheme_id();
  s.terminal_light_scheme_id = stream::default_light_scheme_id();
  return s;
}

std::string new_uuid_v4() {
  unsigned char b[16] = {};
  // OpenSSL's generator: seeded from the kernel and reseeded in a forked child, so no two processes
  // draw the same bytes. Should it fail, the kernel's source itself; an id is never made without one.
  if (RAND_bytes(b, sizeof b) != 1) {
    // Counting from zero refills the whole buffer, so nothing left by the failed RAND_bytes call
    // ends up in the id.
    std::size_t got = 0;
    while (got < sizeof b) {
      // getrandom may deliver fewer bytes than asked, so each round requests only the rest: after
      // 10 of 16 bytes it asks for 6 more at offset 10.
      const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // An interrupted call is simply tried again; any other error ends the process, since going
        // on would yield predictable or repeated ids.
        std::fputs("pellora: no random source for a new id\n", stderr);
        std::abort();
      }
    }
  }
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xab turns
  // into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the UUID variant, so its first hex digit is 8, 9, a or
  // b: 0xff turns into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // dashes fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// ---- writing ----

ojson to_ordered_json(const StoredHost& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["name"] = v.name;
  return o;
}

ojson to_ordered_json(const NetworkState& v) {
  ojson o = ojson::object();
  if (v.endpoint_id) o["endpointId"] = *v.endpoint_id;
  if (v.custom_relays) o["customRelays"] = to_ordered_json(*v.custom_relays);
  // These three keys are written even without a value, as null, whereas the other optional keys of
  // this record are left out when unset.
  o["hostSecret"] = opt_or_null(v.host_secret);
  o["boundByDevice"] = opt_or_null(v.bound_by_device);
  o["boundAccount"] = opt_or_null(v.bound_account);
  // Empty lists are left out. Their keys are defaulted on reading, so a missing key leaves the
  // freshly reset, empty list in place.
  if (!v.account_devices.empty()) o["accountDevices"] = ordered_array(v.account_devices);
  if (!v.departing_devices.empty()) o["departingDevices"] = string_array(v.departing_devices);
  if (!v.refused_push_grants.empty()) o["refusedPushGrants"] = string_array(v.refused_push_grants);
  if (v.reported_host_name) o["reportedHostName"] = *v.reported_host_name;
  if (v.pending_unbind) o["pendingUnbind"] = *v.pending_unbind;
  return o;
}

// Every setting is written, including those still at their default, so a saved file keeps its
// values even if a default changes later.
ojson to_ordered_json(const Settings& v) {
  ojson o = ojson::object();
  o["defaultShellId"] = v.default_shell_id;
  o["port"] = v.port;
  o["openProjectsInNewWindows"] = v.open_projects_in_new_windows;
  o["followWorkingDirectory"] = v.follow_working_directory;
  o["terminalDarkSchemeId"] = v.terminal_dark_scheme_id;
  o["terminalLightSchemeId"] = v.terminal_light_scheme_id;
  o["terminalHighContrast"] = v.terminal_high_contrast;
  o["completionNoticeThresholdMs"] = v.completion_notice_threshold_ms;
  o["completionNoticeEnabled"] = v.completion_notice_enabled;
  o["mobileCompletionNoticeEnabled"] = v.mobile_completion_notice_enabled;
  o["forwardTerminalNotices"] = v.forward_terminal_notices;
  o["syncDebug"] = v.sync_debug;
  o["keepDeviceAwake"] = v.keep_device_awake;
  o["keepScreenOn"] = v.keep_screen_on;
  o["terminalPathLinks"] = v.terminal_path_links;
  o["confirmCloseRunning"] = v.confirm_close_running;
  o["confirmCloseRunningMobile"] = v.confirm_close_running_mobile;
  o["crashReports"] = v.crash_reports;
  return o;
}

ojson to_ordered_json(const Launcher& v) {
  ojson o = ojson::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["command"] = v.command;
  o["shellId"] = v.shell_id;
  return o;
}

ojson to_ordered_json(const DesktopPrefs& v) {
  ojson o = ojson::object();
  if (v.theme) o["theme"] = *v.theme;
  if (v.zoom) o["zoom"] = *v.zoom;
  if (v.tab_shortcuts) o["tabShortcuts"] = *v.tab_shortcuts;
  if (v.sidebar_auto_collapse) o["sidebarAutoCollapse"] = *v.sidebar_auto_collapse;
  // A split that holds JSON null counts as absent and its key is left out. Any other value is
  // free-form, so it is copied generically with sorted keys.
  if (v.split && !v.split->is_null()) o["split"] = ordered_from_generic(*v.split);
  o["migrated"] = v.migrated;
  return o;
}

ojson to_ordered_json(const WindowGeometry& v) {
  ojson o = ojson::object();
  o["x"] = v.x;
  o["y"] = v.y;
  o["width"] = v.width;
  o["height"] = v.height;
  o["maximized"] = v.maximized;
  return o;
}

ojson to_ordered_json(const StoredState& v) {
  ojson o = ojson::object();
  o["host"] = to_ordered_json(v.host);
  o["network"] = to_ordered_json(v.network);
  o["projects"] = ordered_array(v.projects);
  o["projectOrder"] = string_array(v.project_order);
  o["devices"] = ordered_array(v.devices);
  if (v.account_ca) o["accountCa"] = to_ordered_json(*v.account_ca);
  // Written only when true; a missing key leaves the field at its initial value on reading.
  if (v.account_ca_refused) o["accountCaRefused"] = true;
  if (!v.refused_certificates.empty()) o["refusedCertificates"] = string_array(v.refused_certificates);
  o["settings"] = to_ordered_json(v.settings);
  if (!v.launchers.empty()) o["launchers"] = ordered_array(v.launchers);
  o["desktopPrefs"] = to_ordered_json(v.desktop_prefs);
  if (v.window_geometry) o["windowGeometry"] = to_ordered_json(*v.window_geometry);
  return o;
}

Expected<std::string> serialize_stored_state(const StoredState& state) {
  // JSON has no NaN or infinity, and nlohmann's writer would put null in their place, which could
  // not be read back as a required number. Refusing here reports the problem before any text is
  // produced.
  if (const auto& g = state.window_geometry) {
    if (!std::isfinite(g->x) || !std::isfinite(g->y) || !std::isfinite(g->width) ||
        !std::isfinite(g->height)) {
      return unexpected(std::string("the window geometry is not a finite number"));
    }
  }
  // By default nlohmann's dump throws on a string that is not valid UTF-8. Catching it turns that
  // into an error text, so callers have one failure path to handle.
  try {
    return dump_pretty(to_ordered_json(state));
  } catch (const std::exception& e) {
    return unexpected(fmt::format("the state could not be written as JSON: {}", e.what()));
  }
}

// ---- reading ----

Status<> read_json(sj::Value v, StoredHost& out) {
  // The target is reset first, here and in the other readers, so that a reused object keeps no
  // value from an earlier read. After a failed read its old content is therefore gone.
  out = StoredHost{};
  return read_record(v, {"StoredHost", {sj::required("id", out.id), sj::required("name", out.name)}});
}

Status<> read_json(sj::Value v, NetworkState& out) {
  out = NetworkState{};
  return read_record(
      v, {"NetworkState",
          {sj::optional("endpointId", out.endpoint_id), sj::optional("customRelays", out.custom_relays),
           sj::optional("hostSecret", out.host_secret), sj::optional("boundByDevice", out.bound_by_device),
           sj::optional("boundAccount", out.bound_account),
           sj::Field{"accountDevices", sj::Presence::Defaulted, &read_account_devices_erased,
                     &out.account_devices},
           sj::defaulted("departingDevices", out.departing_devices),
           sj::defaulted("refusedPushGrants", out.refused_push_grants),
           sj::optional("reportedHostName", out.reported_host_name),
           sj::optional("pendingUnbind", out.pending_unbind)},
          1});
}

Status<> read_json(sj::Value v, Settings& out) {
  out = Settings{};
  // Both scheme ids must be set before the table runs: their keys are defaulted, so a missing one
  // keeps what is already there. Set afterwards, they would overwrite the ids just read.
  out.terminal_dark_scheme_id = stream::default_dark_scheme_id();
  out.terminal_light_scheme_id = stream::default_light_scheme_id();
  return read_record(
      v, {"Settings",
          {sj::required("defaultShellId", out.default_shell_id), sj::required("port", out.port),
           sj::defaulted("openProjectsInNewWindows", out.open_projects_in_new_windows),
           sj::defaulted("followWorkingDirectory", out.follow_working_directory),
           sj::defaulted("terminalDarkSchemeId", out.terminal_dark_scheme_id),
           sj::defaulted("terminalLightSchemeId", out.terminal_light_scheme_id),
           sj::defaulted("terminalHighContrast", out.terminal_high_contrast),
           sj::defaulted("completionNoticeThresholdMs", out.completion_notice_threshold_ms),
           sj::defaulted("completionNoticeEnabled", out.completion_notice_enabled),
           sj::defaulted("mobileCompletionNoticeEnabled", out.mobile_completion_notice_enabled),
           sj::defaulted("forwardTerminalNotices", out.forward_terminal_notices),
           sj::defaulted("syncDebug", out.sync_debug), sj::defaulted("keepDeviceAwake", out.keep_device_awake),
           sj::defaulted("keepScreenOn", out.keep_screen_on),
           sj::defaulted("terminalPathLinks", out.terminal_path_links),
           sj::defaulted("confirmCloseRunning", out.confirm_close_running),
           sj::defaulted("confirmCloseRunningMobile", out.confirm_close_running_mobile),
           sj::defaulted("crashReports", out.crash_reports)},
          2});
}

Status<> read_json(sj::Value v, Launcher& out) {
  out = Launcher{};
  // All four keys are required, so a launcher lacking one makes the read fail instead of yielding
  // a half-filled entry.
  return read_record(v, {"Launcher",
                         {sj::required("id", out.id), sj::required("name", out.name),
                          sj::required("command", out.command), sj::required("shellId", out.shell_id)}});
}

Status<> read_json(sj::Value v, DesktopPrefs& out) {
  out = DesktopPrefs{};
  return read_record(v, {"DesktopPrefs",
                         {sj::optional("theme", out.theme), sj::optional("zoom", out.zoom),
                          sj::optional("tabShortcuts", out.tab_shortcuts),
                          sj::optional("sidebarAutoCollapse", out.sidebar_auto_collapse),
                          sj::optional("split", out.split), sj::defaulted("migrated", out.migrated)},
                         1});
}

Status<> read_json(sj::Value v, WindowGeometry& out) {
  out = WindowGeometry{};
  // Geometry is all or nothing: the record as a whole may be missing from the state, but once
  // present it needs all five values.
  return read_record(v, {"WindowGeometry",
                         {sj::required("x", out.x), sj::required("y", out.y), sj::required("width", out.width),
                          sj::required("height", out.height), sj::required("maximized", out.maximized)}});
}

Status<> read_json(sj::Value v, StoredState& out) {
  out = StoredState{};
  // Only host and settings are required at the top level. A state with just these two reads
  // successfully, with the other parts left as a fresh StoredState has them.
  return read_record(
      v, {"StoredState",
          {sj::required("host", out.host), sj::defaulted("network", out.network),
           sj::defaulted("projects", out.projects), sj::defaulted("projectOrder", out.project_order),
           sj::defaulted("devices", out.devices), sj::optional("accountCa", out.account_ca),
           sj::defaulted("accountCaRefused", out.account_ca_refused),
           sj::defaulted("refusedCertificates", out.refused_certificates),
           sj::required("settings", out.settings), sj::defaulted("launchers", out.launchers),
           sj::defaulted("desktopPrefs", out.desktop_prefs),
           sj::optional("windowGeometry", out.window_geometry)},
          9});
}

Expected<StoredState> parse_stored_state(std::string_view text) { return read_record_text<StoredState>(text); }

// ---- layouts for others ----

std::string serialize_bridges_file(std::uint64_t revision, const std::vector<BridgeFileEntry>& entries) {
  // Created as an array so that having no entries still gives an empty "bridges" list, not null.
  ojson bridges = ojson::array();
  for (const auto& e : entries) {
    ojson o = ojson::object();
    o["id"] = e.id;
    o["mode"] = e.mode;
    // Port, listen and peer appear only when set, so a reader of this layout has to test for the
    // key, not for null.
    if (e.port) o["port"] = *e.port;
    if (e.listen) o["listen"] = *e.listen;
    o["target"] = e.target;
    if (e.peer) o["peer"] = *e.peer;
    bridges.push_back(std::move(o));
  }
  ojson file = ojson::object();
  // Insertion order is output order here, so the revision comes ahead of the entries.
  file["revision"] = revision;
  file["bridges"] = std::move(bridges);
  std::string out;
  out.reserve(128);
  out += dump_compact(file);
  return out;
}

// All four keys are present in every result, with null for what is unknown; for exeMatches, null
// is thus distinct from false. This is the sorting JSON type, so the assignment order does not
// affect the output.
nlohmann::json serialize_default_terminal_status(const DefaultTerminalStatus& status) {
  nlohmann::json o = nlohmann::json::object();
  o["registered"] = status.registered;
  o["exe"] = status.exe ? nlohmann::json(*status.exe) : nlohmann::json(nullptr);
  o["currentExe"] = status.current_exe ? nlohmann::json(*status.current_exe) : nlohmann::json(nullptr);
  o["exeMatches"] = status.exe_matches ? nlohmann::json(*status.exe_matches) : nlohmann::json(nullptr);
  return o;
}

}  // namespace pellora::state
