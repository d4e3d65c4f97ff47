/*
 * Runs the operations that windows ask of the host: a static table gives each one its group, its
 * class and its argument record, and a replaceable handler map gives the code. desktop_op_intake
 * picks the thread by class, then dispatch_desktop_op tries the four groups until one owns the
 * operation. There the arguments are decoded, the handler is copied out of the map under a shared
 * lock, and it runs with no table lock held. Its result or error becomes a reply frame if the call
 * carried an id. An operation may be listed without a handler until desktop_op_set_handler
 * installs one.
 */
#include <utility>  // ahead of Boost.Asio (host_rt.h)

#include "host/desktop/desktop_ops.h"

#include <filesystem>
#include <map>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "host/desktop/desktop_launchers.h"
#include "host/desktop/desktop_projects.h"
#include "common/latency_trace.h"
#include "host/desktop/pairing_start.h"
#include "host/desktop/prefs_ops.h"
#include "host/desktop/settings_ops.h"
#include "host/desktop/desktop_windows.h"
#include "host/sessions/session_ops.h"
#include "host/sessions/session_tabs.h"
#include "common/debug_log.h"
#include "host/view/desktop_view.h"
#include "host/core/default_terminal_cache.h"
#include "host/core/host_core.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"
#include "host/runtime/host_rt.h"
#include "host/records/default_terminal.h"
#include "host/records/record_json.h"
#include "host/view/snapshot.h"
#include "keeper/host_files.h"
#include "wire/ui_frame.h"
#include "wire/utf8.h"

namespace pellora::sessions {

namespace fs = std::filesystem;
using json = nlohmann::json;
using host::HostCore;

namespace {

constexpr auto Q = DesktopOpClass::Quick;
constexpr auto B = DesktopOpClass::Blocking;
constexpr auto P = DesktopOpTable::Projects;
constexpr auto S = DesktopOpTable::Sessions;
constexpr auto T = DesktopOpTable::Settings;
constexpr auto H = DesktopOpTable::Host;

// An empty record name means the operation takes no arguments. A given name must exist in the
// record table: an unknown one also yields a null pointer, and the operation's arguments would
// then be ignored.
DesktopOpEntry entry(std::string_view name, DesktopOpTable table, DesktopOpClass c,
                     std::string_view record = {}) {
  return DesktopOpEntry{name, table, c, record.empty() ? nullptr : arg_record_named(record)};
}

// The class decides where a call runs. Quick operations go through the job sender, so a slow one
// holds up those behind it; Blocking ones get a thread from the runtime and keep no order with
// other calls. Listing an operation here makes it known, but it still needs a handler to do
// anything.
std::vector<DesktopOpEntry> build_entries() {
  return {
      // Projects.
      entry("get_state", P, Q),
      entry("create_project_at", P, B, "Folder"),
      entry("rename_project", P, Q, "Rename"),
      entry("remove_project", P, Q, "ProjectId"),
      entry("set_project_persistent", P, Q, "Persistent"),
      entry("open_project", P, B, "Open"),
      entry("restore_project_folder", P, Q, "ProjectId"),
      entry("reorder_projects", P, Q, "Order"),
      entry("project_folder", P, Q, "ProjectId"),
      // Sessions.
      entry("create_session", S, B, "Create"),
      entry("open_terminal_at_path", S, B, "AtPath"),
      entry("close_session", S, Q, "SessionId"),
      entry("session_running_programs", S, B, "SessionId"),
      entry("rename_session", S, Q, "RenameSession"),
      entry("reorder_sessions", S, Q, "Reorder"),
      entry("write_session", S, Q, "Write"),
      entry("resize_session", S, Q, "Resize"),
      entry("attach_session", S, B, "Attach"),
      entry("detach_session", S, Q, "SessionId"),
      entry("release_session_viewport", S, Q, "SessionId"),
      entry("select_shell", S, B, "SelectShell"),
      entry("set_active_session", S, Q, "Active"),
      entry("take_focus_session", S, Q),
      entry("note_session_viewed", S, Q, "SessionId"),
      entry("note_session_resumed", S, B, "SessionId"),
      entry("session_folder", S, Q, "SessionId"),
      entry("paths_exist", S, Q, "Paths"),
      entry("log_debug", S, Q, "Message"),
      // Settings and preferences.
      entry("set_default_shell", T, Q, "ShellId"),
      entry("save_launcher", T, Q, "Launcher"),
      entry("delete_launcher", T, Q, "LauncherId"),
      entry("set_terminal_theme", T, Q, "Theme"),
      entry("set_completion_notice_threshold", T, Q, "Threshold"),
      entry("set_completion_notice_enabled", T, Q, "Enabled"),
      entry("set_forward_terminal_notices", T, Q, "Enabled"),
      entry("set_terminal_path_links", T, Q, "Enabled"),
      entry("set_confirm_close_running", T, Q, "Enabled"),
      entry("note_desktop_input", T, Q),
      entry("set_open_projects_in_new_windows", T, Q, "Enabled"),
      entry("set_follow_working_directory", T, Q, "Enabled"),
      entry("set_sync_debug", T, Q, "Enabled"),
      entry("set_keep_device_awake", T, Q, "Enabled"),
      entry("set_keep_screen_on", T, Q, "Enabled"),
      entry("set_crash_reports", T, Q, "Enabled"),
      entry("set_default_terminal", T, Q),
      entry("unset_default_terminal", T, Q),
      entry("set_desktop_prefs", T, Q, "Prefs"),
      entry("migrate_desktop_prefs", T, Q, "Prefs"),
      // Network, pairing, notices and updates.
      entry("start_pairing", T, Q),
      entry("retry_overlay", T, Q),
      entry("set_custom_relays", T, Q, "CustomRelays"),
      entry("revoke_device", T, Q, "DeviceId"),
      entry("clear_account_ca", T, Q),
      entry("trust_account_ca", T, Q),
      entry("set_device_port_bridging", T, Q, "Bridging"),
      entry("reload_port_bridges", T, B, "Reload"),
      entry("refresh_firewall", T, B),
      entry("allow_through_firewall", T, B),
      entry("dismiss_firewall_prompt", T, Q),
      entry("notify_completion", T, Q, "Notice"),
      entry("update_status", T, Q),
      entry("check_for_update", T, B),
      entry("install_update", T, B),
      // The host itself.
      entry("show_window", H, B),
      entry("focus_session", H, B, "SessionId"),
      entry("boot_status", H, B),
      entry("boot_set", H, B, "Enabled"),
      entry("service_status", H, B),
      entry("service_set", H, B),
      entry("shell_integration_status", H, B),
      entry("shell_integration_set", H, B),
      entry("terminal_apps", H, B),
      entry("open_in_terminal", H, B, "OpenIn"),
      entry("refresh_host", H, Q),
      entry("stop_host", H, Q),
  };
}

// ---- built-in handlers ----

Expected<json> project_value(const Expected<state::Project>& project) {
  // Shared ending of the project operations: the changed project as JSON, or the error passed on
  // as it is.
  if (!project) return unexpected(project.error());
  return state::to_value(*project);
}

// The project name create_project_at passes: the folder's last component, or "Project".
std::string folder_project_name(const std::string& path) {
  // relative_path leaves out the root, and the empty component after a trailing slash is skipped:
  // "/srv/site/" gives "site", while "/" leaves nothing and gives "Project".
  fs::path p(path);
  std::string last;
  for (const auto& part : p.relative_path()) {
    if (!part.native().empty()) last = part.native();
  }
  // File names may hold any bytes, but the project name travels in JSON, which must be UTF-8. "."
  // and ".." are valid components that say nothing about the folder.
  if (last.empty() || last == "." || last == ".." || !wire::utf8_valid(last)) return "Project";
  return last;
}

// Columns come first in the pair, then rows.
SizeRequest size_of(const DesktopOpArgs& a) { return std::make_pair(a.u16("cols"), a.u16("rows")); }

// Creates the project, makes sure it has a session, then shows its window. The first failing step
// ends the operation with its error, and the steps already done are not undone here.
Expected<json> create_project_at(HostCore& core, const std::string&, const DesktopOpArgs& a) {
  const std::string& path = a.text("path");
  auto project = projects_create(core, path, folder_project_name(path));
  if (!project) return unexpected(project.error());
  // Taken after the project call, so that sessions the project already has are seen and no further
  // one is started beside them.
  const auto snapshot = host::state_build_snapshot(core);
  bool has_session = false;
  for (const auto& s : snapshot.sessions) has_session = has_session || s.project_id == project->id;
  if (!has_session) {
    // The nullopt says that the caller chose no shell; the size comes from the window that asked.
    auto made = sessions_create_in_project(core, project->id, std::nullopt, size_of(a));
    if (!made) return unexpected(made.error());
  }
  auto shown = ensure_project_window(core, project->id, true, std::nullopt, host::kOriginUser);
  if (!shown) return unexpected(shown.error());
  return state::to_value(*project);
}

Expected<json> paths_exist(HostCore&, const std::string&, const DesktopOpArgs& a) {
  std::vector<std::string> paths;
  // "paths" is a required TextList, so by now the value is an array of strings and get_ref cannot
  // throw.
  for (const auto& entry : a.value("paths")) paths.push_back(entry.get_ref<const std::string&>());
  json out = json::array();
  // The answers come in the order of the paths. There can be fewer of them than paths, because
  // paths_exist_answers stops at its limit.
  for (bool exists : paths_exist_answers(paths)) out.push_back(exists);
  return out;
}

// For operations that have nothing to return: success is a JSON null, which the reply tells from a
// failure by its "err" field.
Expected<json> null_or_error(const Status<>& done) {
  if (!done) return unexpected(done.error());
  return json(nullptr);
}

// A handler for a setter of one `enabled` flag.
DesktopOpHandler flag_setter(Status<> (*set)(HostCore&, bool)) {
  // Only the function pointer is captured, so the handler can be copied and called from any thread
  // without shared state of its own.
  return [set](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return null_or_error(set(core, a.flag("enabled")));
  };
}

// Makes this program the default terminal or restores what was there; a success is shown at once.
Expected<json> set_default_terminal_op(HostCore& core, bool set) {
  // The order matters: a failed change returns before anything is touched, and the cached answer
  // is dropped before the broadcast so that the pushed state does not rest on the old one.
  if (auto applied = host::default_terminal_apply(set); !applied) return unexpected(applied.error());
  host::invalidate_default_terminal_cache(core);
  core.road.broadcast_desktop_state(core);
  return json(nullptr);
}

// Builds a new map on each call, used for the first table and again for a reset. The keys are
// views of string literals, which last as long as the program. Listed operations without an entry
// here, such as "boot_status", answer "not available yet" until a handler is set.
std::map<std::string_view, DesktopOpHandler> builtin_handlers() {
  std::map<std::string_view, DesktopOpHandler> h;
  // Projects.
  h["get_state"] = [](HostCore& core, const std::string& label, const DesktopOpArgs&) -> Expected<json> {
    return state::to_value(host::state_for_window(core, label));
  };
  h["create_project_at"] = create_project_at;
  h["rename_project"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return project_value(projects_rename(core, a.text("projectId"), a.text("name")));
  };
  // Removing a project is the same call as turning its persistence off; the project is returned as
  // it stands afterwards.
  h["remove_project"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return project_value(projects_set_persistent(core, a.text("projectId"), false));
  };
  h["set_project_persistent"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return project_value(projects_set_persistent(core, a.text("projectId"), a.flag("persistent")));
  };
  h["open_project"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) -> Expected<json> {
    if (auto shown = open_project_auto(core, a.text("projectId"), label, a.u16("cols"), a.u16("rows"));
        !shown) {
      return unexpected(shown.error());
    }
    return json(nullptr);
  };
  // Returns the project as the call left it, so the asking window can update its entry from the
  // reply.
  h["restore_project_folder"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return project_value(projects_restore_folder(core, a.text("projectId")));
  };
  h["reorder_projects"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    if (auto done = projects_reorder(core, a.texts("projectIds")); !done) {
      return unexpected(done.error());
    }
    return json(nullptr);
  };
  // An unknown project is an error here, not a null result.
  h["project_folder"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    auto folder = project_folder_of(core, a.text("projectId"));
    if (!folder) return unexpected("Project not found.");
    return json(*folder);
  };
  // Sessions.
  h["create_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return create_session(core, label, a.text("projectId"), a.opt_text("shellId"), a.u16("cols"),
                          a.u16("rows"));
  };
  h["open_terminal_at_path"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return open_terminal_at_path(core, label, a.text("path"), a.u16("cols"), a.u16("rows"));
  };
  h["close_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return close_session(core, label, a.text("sessionId"));
  };
  // The optional getters keep "not sent" apart from 0 and false, so the session code can tell a
  // write without a size or paste flag from one that carries them.
  h["write_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    trace::latency_mark("host.op_write_session");
    return write_session(core, label, a.text("sessionId"), a.text("data"), a.opt_u16("cols"),
                         a.opt_u16("rows"), a.opt_flag("paste"));
  };
  h["resize_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return resize_session(core, label, a.text("sessionId"), a.u16("cols"), a.u16("rows"),
                          a.flag("claim"));
  };
  // "fromOffset" and "fromStream" are passed on as optionals: an offset of 0 is a real position
  // and must not be mistaken for a missing one.
  h["attach_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return attach_session(core, label, a.text("sessionId"), a.u16("cols"), a.u16("rows"),
                          a.flag("claim"), a.opt_u64("fromOffset"), a.opt_text("fromStream"));
  };
  h["detach_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return detach_session(core, label, a.text("sessionId"));
  };
  h["release_session_viewport"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return release_session_viewport(core, label, a.text("sessionId"));
  };
  h["session_folder"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) {
    return session_folder(core, label, a.text("sessionId"));
  };
  h["set_active_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs& a) -> Expected<json> {
    windows_set_active_session(core, label, a.opt_text("sessionId"));
    return json(nullptr);
  };
  // Null means that no focus request was waiting for this window.
  h["take_focus_session"] = [](HostCore& core, const std::string& label, const DesktopOpArgs&) -> Expected<json> {
    auto handoff = windows_take_pending_focus(core, label);
    if (!handoff) return json(nullptr);
    return to_json_value(*handoff);
  };
  h["note_session_viewed"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    const std::string& id = a.text("sessionId");
    // The flag is copied under the lock and the hook is called after the guard's scope has closed,
    // so the hook is free to take the lock itself. A session that is no longer in the map counts
    // as having no pending notice, and the hook is still called.
    bool pending = false;
    {
      host::NamedGuard guard(core.desktop_state_lock);
      auto it = core.desktop_state.sessions.find(id);
      if (it != core.desktop_state.sessions.end()) pending = it->second.notice_pending;
    }
    core.road.notices_recall_if_pending(core, id, pending, false);
    return json(nullptr);
  };
  h["note_session_resumed"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    state::resume_batch_done(core, a.text("sessionId"));
    return json(nullptr);
  };
  h["paths_exist"] = paths_exist;
  h["rename_session"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    auto renamed = sessions_rename(core, a.text("sessionId"), a.text("title"));
    if (!renamed) return unexpected(renamed.error());
    return state::to_value(*renamed);
  };
  h["reorder_sessions"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    if (auto done = sessions_reorder(core, a.text("projectId"), a.texts("sessionIds")); !done) {
      return unexpected(done.error());
    }
    return json(nullptr);
  };
  // The answer is a plain value, not a result that can fail, so it is wrapped as JSON directly.
  h["session_running_programs"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    return json(sessions_running_programs(core, a.text("sessionId")));
  };
  // Settings.
  h["set_completion_notice_enabled"] = flag_setter(settings_set_completion_notices);
  h["set_forward_terminal_notices"] = flag_setter(settings_set_forward_terminal_notices);
  h["set_terminal_path_links"] = flag_setter(settings_set_path_links);
  h["set_confirm_close_running"] = flag_setter(settings_set_confirm_close);
  h["set_follow_working_directory"] = flag_setter(settings_set_follow_cwd);
  h["set_sync_debug"] = flag_setter(settings_set_sync_debug);
  h["set_keep_device_awake"] = flag_setter(settings_set_keep_device_awake);
  h["set_keep_screen_on"] = flag_setter(settings_set_keep_screen_on);
  h["set_crash_reports"] = flag_setter(settings_set_crash_reports);
  // Setting and unsetting share one function and differ only in the flag.
  h["set_default_terminal"] = [](HostCore& core, const std::string&, const DesktopOpArgs&) {
    return set_default_terminal_op(core, true);
  };
  h["unset_default_terminal"] = [](HostCore& core, const std::string&, const DesktopOpArgs&) {
    return set_default_terminal_op(core, false);
  };
  h["set_completion_notice_threshold"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return null_or_error(settings_set_completion_threshold(core, a.u64("thresholdMs")));
  };
  h["set_default_shell"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return null_or_error(shells_set_default(core, a.text("shellId")));
  };
  h["set_desktop_prefs"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    // The argument step has checked the simple keys, but it lets "split" through as any value, so
    // turning the patch into its typed form can still fail. The error gets the same wording that
    // decode_desktop_op_args uses, so callers see one form of message.
    auto patch = state::read_record_value<state::DesktopPrefsPatch>(a.value("prefs"));
    if (!patch) return unexpected(fmt::format("invalid arguments for set_desktop_prefs: {}", patch.error()));
    return null_or_error(set_desktop_prefs(core, *patch));
  };
  // Takes the same patch as set_desktop_prefs and reads it in the same way; only the function that
  // applies it differs.
  h["migrate_desktop_prefs"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    auto patch = state::read_record_value<state::DesktopPrefsPatch>(a.value("prefs"));
    if (!patch) return unexpected(fmt::format("invalid arguments for migrate_desktop_prefs: {}", patch.error()));
    return null_or_error(migrate_desktop_prefs(core, *patch));
  };
  // The offer is made anew by the call and returned whole to the window that asked.
  h["start_pairing"] = [](HostCore& core, const std::string&, const DesktopOpArgs&) -> Expected<json> {
    auto offer = start_pairing_offer(core);
    if (!offer) return unexpected(offer.error());
    return state::to_json_value(*offer);
  };
  h["set_terminal_theme"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) {
    return null_or_error(theme_set_terminal(core, a.text("darkSchemeId"), a.text("lightSchemeId"),
                                            a.opt_flag("highContrast")));
  };
  // There are two layers to open: the outer one says whether the call failed, the inner one
  // whether there is a session to return. Success without a session becomes null.
  h["select_shell"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    auto made = sessions_select_shell(core, a.opt_text("sessionId"), a.text("shellId"));
    if (!made) return unexpected(made.error());
    if (!*made) return json(nullptr);
    return state::to_value(**made);
  };
  h["save_launcher"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    // The nested record was checked key by key already; this step builds the typed draft. The
    // rules on lengths, line breaks and shells come later, in launchers_save.
    auto draft = state::launcher_draft_from_value(a.value("launcher"));
    if (!draft) return unexpected(fmt::format("invalid arguments for save_launcher: {}", draft.error()));
    auto saved = launchers_save(core, *draft);
    if (!saved) return unexpected(saved.error());
    // The reply carries the id, which a window that sent a draft without one has no other way of
    // getting from this call.
    return json(*saved);
  };
  h["delete_launcher"] = [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    if (auto done = launchers_delete(core, a.text("launcherId")); !done) return unexpected(done.error());
    return json(nullptr);
  };
  // The window's label goes along with the flag, so the setting code knows which window asked.
  h["set_open_projects_in_new_windows"] = [](HostCore& core, const std::string& label,
                                             const DesktopOpArgs& a) -> Expected<json> {
    if (auto set = set_open_projects_in_new_windows(core, a.flag("enabled"), label); !set) {
      return unexpected(set.error());
    }
    return json(nullptr);
  };
  h["log_debug"] = [](HostCore&, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    state::debug_log_webview(a.text("message"));
    return json(nullptr);
  };
  return h;
}

// Many calls may look up handlers at once under the shared lock; replacing one or resetting the
// map takes the mutex exclusively.
struct HandlerTable {
  std::shared_mutex mutex;
  std::map<std::string_view, DesktopOpHandler> handlers = builtin_handlers();
};

HandlerTable& handler_table() {
  static HandlerTable table;
  return table;
}

// Returns a copy, so the handler runs after the lock is released. It may therefore take long, or
// replace handlers itself, without blocking on this mutex. An empty function means that no handler
// is installed.
DesktopOpHandler handler_of(std::string_view op) {
  auto& table = handler_table();
  std::shared_lock lock(table.mutex);
  auto it = table.handlers.find(op);
  return it == table.handlers.end() ? DesktopOpHandler{} : it->second;
}

// The two layers of the result mean different things: nullopt says that the operation is not in
// this group and the next may be tried, while an error inside says that it belongs here and
// failed.
DesktopOpOutcome dispatch_table(DesktopOpTable table, HostCore& core, const std::string& label,
                                const std::string& op, const json& args) {
  const DesktopOpEntry* e = desktop_op_entry(op);
  if (e == nullptr || e->table != table) return std::nullopt;
  // Arguments are decoded before the handler is looked up, so a call with bad arguments reports
  // those even when the operation has no handler yet.
  auto decoded = decode_desktop_op_args(op, args);
  if (!decoded) return Expected<json>(unexpected(decoded.error()));
  auto handler = handler_of(e->name);
  if (!handler) return Expected<json>(unexpected(fmt::format("{} is not available yet", op)));
  return handler(core, label, *decoded);
}

void send_reply(const DesktopCall& call, const Expected<json>& outcome, const ReplySender& replies) {
  // A call without an id is one-way: it has run, but neither its result nor its error is sent
  // back.
  if (!call.id) return;
  auto frame = wire::encode_host_message_frame(desktop_reply_text(*call.id, outcome));
  if (frame) replies.send(std::move(*frame));
}

}  // namespace

// The name index and callers of desktop_op_entry hold pointers into this vector, so it must not
// change once built.
const std::vector<DesktopOpEntry>& desktop_op_entries() {
  static const std::vector<DesktopOpEntry> entries = build_entries();
  return entries;
}

// Null for an unknown name. The index is built on the first call, and its keys are the entries'
// own name views.
const DesktopOpEntry* desktop_op_entry(std::string_view op) {
  static const auto index = [] {
    std::map<std::string_view, const DesktopOpEntry*> m;
    for (const auto& e : desktop_op_entries()) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(op);
  return it == index.end() ? nullptr : it->second;
}

// Unknown is an answer, not a failure: desktop_op_intake sends such calls down the queued path,
// where dispatch turns them into an error reply.
DesktopOpClass classify_desktop_op(std::string_view op) {
  const DesktopOpEntry* e = desktop_op_entry(op);
  return e == nullptr ? DesktopOpClass::Unknown : e->op_class;
}

Expected<DesktopOpArgs> decode_desktop_op_args(std::string_view op, const json& args) {
  const DesktopOpEntry* e = desktop_op_entry(op);
  if (e == nullptr) return unexpected(fmt::format("unknown desktop command: {}", op));
  // Without a record there is nothing to check, so whatever arguments came along are dropped and
  // not refused.
  if (e->record == nullptr) return DesktopOpArgs{};
  auto read = read_arg_record(*e->record, args);
  if (!read) return unexpected(fmt::format("invalid arguments for {}: {}", op, read.error()));
  return read;
}

// The four group functions differ only in the table they ask for. Each returns nullopt for
// operations of the other groups.
DesktopOpOutcome dispatch_project_op(HostCore& core, const std::string& label, const std::string& op,
                                     const json& args) {
  return dispatch_table(DesktopOpTable::Projects, core, label, op, args);
}
DesktopOpOutcome dispatch_session_op(HostCore& core, const std::string& label, const std::string& op,
                                     const json& args) {
  return dispatch_table(DesktopOpTable::Sessions, core, label, op, args);
}
DesktopOpOutcome dispatch_settings_op(HostCore& core, const std::string& label,
                                      const std::string& op, const json& args) {
  return dispatch_table(DesktopOpTable::Settings, core, label, op, args);
}
DesktopOpOutcome dispatch_host_op(HostCore& core, const std::string& label, const std::string& op,
                                  const json& args) {
  return dispatch_table(DesktopOpTable::Host, core, label, op, args);
}

Expected<json> dispatch_desktop_op(HostCore& core, const std::string& label, const std::string& op,
                                   const json& args) {
  // The test is on the optional, so an error from the owning group ends the search just as a
  // result does. For "boot_status" the first three give nullopt and the host group answers. Since
  // a name has one entry and so one group, the order does not affect the outcome.
  for (auto* table : {dispatch_project_op, dispatch_session_op, dispatch_settings_op, dispatch_host_op}) {
    if (auto outcome = table(core, label, op, args)) return std::move(*outcome);
  }
  return unexpected(fmt::format("unknown desktop command: {}", op));
}

// False if the operation is not in the table, in which case nothing is stored. Setting an empty
// function makes a known operation unavailable again. A call that has already copied the former
// handler finishes with it.
bool desktop_op_set_handler(std::string_view op, DesktopOpHandler handler) {
  const DesktopOpEntry* e = desktop_op_entry(op);
  if (e == nullptr) return false;
  auto& table = handler_table();
  std::unique_lock lock(table.mutex);
  // The key is the entry's name and not `op`: the map holds views, and the caller's text may be
  // gone after this call.
  table.handlers[e->name] = std::move(handler);
  return true;
}

// Drops every handler set since the start, so operations that only had an installed one answer
// "not available yet" again.
void desktop_op_handlers_reset() {
  auto& table = handler_table();
  std::unique_lock lock(table.mutex);
  table.handlers = builtin_handlers();
}

std::string desktop_reply_text(std::uint64_t id, const Expected<json>& outcome) {
  // The ordered type writes the fields in the order they are set here; plain json would sort them
  // by name.
  nlohmann::ordered_json reply;
  reply["t"] = "reply";
  reply["id"] = id;
  // Both fields are present in either case, and a success may itself be null, so "err" is what
  // tells the two apart. A failure for id 7 reads {"t":"reply","id":7,"ok":null,"err":"Project not
  // found."}.
  reply["ok"] = outcome ? *outcome : json(nullptr);
  reply["err"] = outcome ? json(nullptr) : json(outcome.error());
  return state::dump_compact(reply);
}

// Runs the operation and sends its reply on the calling thread, and returns when both are done.
void run_desktop_op_queued(const std::shared_ptr<HostCore>& core, const DesktopCall& call,
                           const ReplySender& replies) {
  send_reply(call, dispatch_desktop_op(*core, call.label, call.op, call.args), replies);
}

// The work is the same as for a queued call; what differs is the thread, which desktop_op_intake
// has chosen before calling.
void run_desktop_op_blocking(const std::shared_ptr<HostCore>& core, const DesktopCall& call,
                             const ReplySender& replies) {
  run_desktop_op_queued(core, call, replies);
}

void desktop_op_intake(const std::shared_ptr<HostCore>& core, const DesktopJobSender& jobs,
                       const ReplySender& replies, DesktopCall call) {
  if (classify_desktop_op(call.op) == DesktopOpClass::Blocking) {
    // The closure owns its own copies of the core pointer, the reply sender and the call. It is
    // detached, so nobody waits for it, and the shared pointer keeps the host alive until the
    // operation ends.
    state::rt_spawn_blocking([core, replies, call = std::move(call)] {
      run_desktop_op_blocking(core, call, replies);
    }).detach();
    return;
  }
  // A key typed while "desktop-ops" waits idle runs here at once: it is next in order all the same,
  // and the thread hand-off would be most of the host's share of its echo's delay.
  if (call.op == "write_session" &&
      jobs.run_if_idle([&] { run_desktop_op_queued(core, call, replies); })) {
    return;
  }
  // The lambda for the idle case only borrows the call, so if it was not run there the call is
  // still whole and can be moved into the queue. Every other Quick or Unknown operation comes
  // straight here and runs in turn.
  jobs.send([core, replies, call = std::move(call)] { run_desktop_op_queued(core, call, replies); });
}

// Gives one answer per path, in order, up to kPathsExistMax. Callers match answers to paths by
// position, so a path that cannot be checked gets false and is not left out.
std::vector<bool> paths_exist_answers(const std::vector<std::string>& paths) {
  std::vector<bool> out;
  for (const std::string& text : paths) {
    // Blank paths take a place in the count too, so the limit applies to paths looked at and not
    // just to those found.
    if (out.size() == kPathsExistMax) break;
    // Text of nothing but white space is answered without going to the file system.
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
      out.push_back(false);
      continue;
    }
    std::error_code ec;
    // The error_code form keeps a failed lookup from throwing, so one unreadable path cannot lose
    // the answers for the rest. status follows symbolic links, so a link whose target is gone
    // counts as not existing.
    const auto st = fs::status(fs::path(keeper::path_expand_home(text)), ec);
    out.push_back(!ec && fs::exists(st));
  }
  return out;
}

}  // namespace pellora::sessions
