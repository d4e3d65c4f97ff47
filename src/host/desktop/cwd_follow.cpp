/*
 * Carries a folder reported in a session's output through to the session's record, its project and
 * its windows. The scan hook picks out a new report, and the follow hook passes its text to
 * cwd_follow_apply. That function resolves the folder, lets session_follow_cwd change the shared
 * state under the desktop state lock, and then acts on the returned CwdFollowResult with the lock
 * released. Window operations, taskbar pushes and broadcasts therefore work from the copied ids
 * and labels in that result, not from references into the state.
 */
#include "host/desktop/cwd_follow.h"

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/named_lock.h"
#include "host/desktop/desktop_broadcasts.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/desktop/project_windows.h"
#include "host/model/live_record.h"
#include "host/model/pty_session.h"
#include "host/records/host_helpers.h"
#include "host/records/text_trim.h"
#include "host/runtime/host_facts.h"
#include "host/sessions/host_folders.h"
#include "host/sessions/session_ops.h"
#include "host/stream/cwd_report.h"
#include "host/view/snapshot.h"
#include "wire/ui_messages.h"

namespace pellora::sessions {

using host::HostCore;
using host::NamedGuard;

namespace {

void debug_cd(const std::string& message) {
  if (state::sync_debug_enabled()) state::debug_log("cd", message);
}

// Trims white space first and quotes second: a report of "/srv/my app" in quotes with blanks
// around them becomes /srv/my app, while blanks inside the quotes stay. A report of nothing but
// quotes becomes empty.
std::string cleaned_report(std::string_view reported) {
  std::string_view path = state::trim_white_space(reported, state::WhiteSpace::unicode);
  while (!path.empty() && path.front() == '"') path.remove_prefix(1);
  while (!path.empty() && path.back() == '"') path.remove_suffix(1);
  return std::string(path);
}

bool other_session_in(const host::DesktopState& ds, const std::string& project_id,
                      const std::string& except) {
  for (const auto& [id, live] : ds.sessions) {
    if (id != except && live.session.project_id == project_id) return true;
  }
  return false;
}

}  // namespace

// The kind tells how far it got: None for an unknown session, Stored when only the folder was
// recorded, Followed when the session was assigned the folder's project, even if that is the one
// it had.
CwdFollowResult session_follow_cwd(host::DesktopState& ds, const std::string& session_id,
                                   const std::string& folder, bool focused) {
  CwdFollowResult result;
  auto found = ds.sessions.find(session_id);
  if (found == ds.sessions.end()) return result;
  auto& record = found->second.session;
  // Stored before the setting is looked at, so the folder stays current with following turned off
  // or when no project can be had.
  record.cwd = folder;
  result.kind = CwdFollowResult::Kind::Stored;
  const auto& settings = ds.store.state.settings;
  if (!settings.follow_working_directory) return result;
  auto project = transient_project_create(ds, folder);
  if (!project) return result;
  result.kind = CwdFollowResult::Kind::Followed;
  // Copied before the record is overwritten below; the window and taskbar work needs the old id.
  result.old_project = record.project_id;
  result.new_project = project->id;
  result.open_projects_in_new_windows = settings.open_projects_in_new_windows;
  record.project_id = project->id;
  result.project_changed = result.new_project != result.old_project;
  // Moving within one project, say to a folder the same project owns, ends here and leaves the
  // windows alone.
  if (!result.project_changed) return result;
  auto& registry = ds.windows;
  if (auto label = host::windows_label_for_key(registry, result.old_project)) {
    if (focused) {
      // The window already showing the new project, if there is one, loses its place. Its label is
      // handed back so that the caller can destroy it once the lock is released.
      auto rebound = host::windows_rebind_label(registry, *label, result.new_project);
      result.rebound_label = *label;
      result.displaced_label = rebound.displaced_label;
    } else {
      registry.label_by_project.erase(result.old_project);
    }
  }
  result.old_project_in_use = other_session_in(ds, result.old_project, session_id);
  return result;
}

// Takes the desktop state lock twice itself, and resolves the folder before either. The session
// can vanish between the two holds; the second lookup then yields None and nothing is sent.
void cwd_follow_apply(HostCore& core, const std::string& session_id, const std::string& reported) {
  const std::string path = cleaned_report(reported);
  auto folder = host_files_resolve_folder_str(path);
  if (!folder) return;
  bool focused = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto found = core.desktop_state.sessions.find(session_id);
    // A session without a project cannot have a focused project window, so it counts as unfocused.
    if (found != core.desktop_state.sessions.end() &&
        !found->second.session.project_id.empty()) {
      focused = window_has_project_focus(core.desktop_state, found->second.session.project_id);
    }
  }
  CwdFollowResult result;
  std::string new_name;
  {
    NamedGuard guard(core.desktop_state_lock);
    result = session_follow_cwd(core.desktop_state, session_id, *folder, focused);
    if (result.kind == CwdFollowResult::Kind::Followed) {
      // The name is fetched while the lock is still held, because the window title is set after
      // its release.
      for (const auto& p : host::list_projects_ordered(core.desktop_state)) {
        if (p.id == result.new_project) new_name = p.name;
      }
    }
  }
  if (result.kind == CwdFollowResult::Kind::None) return;
  if (result.kind == CwdFollowResult::Kind::Followed && result.project_changed) {
    // Without the focus no window is taken along; the old project's window is cleaned up only if
    // no other session remains in that project.
    if (!focused) {
      if (!result.old_project_in_use) cleanup_session_window(core, result.old_project, false);
    } else {
      debug_cd(fmt::format("cd-follow session={} project={} previous={}", session_id,
                           result.new_project, result.old_project));
      auto& link = *core.desktop_link;
      // The registry and the desktop link know windows separately, so a registered label is
      // checked before anything is sent to it.
      if (result.displaced_label && link.has_window(*result.displaced_label)) {
        debug_cd(fmt::format("cd-follow: destroying displaced window {}", *result.displaced_label));
        const std::vector<wire::WindowOp> destroy{wire::WindowOp{wire::WindowOp::Destroy{}}};
        link.window_ops(*result.displaced_label, destroy);
      }
      if (result.rebound_label && link.has_window(*result.rebound_label)) {
        const std::string& label = *result.rebound_label;
        debug_cd(fmt::format("cd-follow: surfacing active window {}", label));
        const std::vector<wire::WindowOp> title{
            wire::WindowOp{wire::WindowOp::SetTitle{host::desktop_window_title(new_name)}}};
        link.window_ops(label, title);
        // Example: sessions A and B share p1 in a focused window, and A changes to a folder of p2.
        // The window goes to p2 with A, and B still uses p1, so with the setting on p1 gets a
        // window of its own. Otherwise p1 is cleaned up.
        if (result.old_project_in_use && result.open_projects_in_new_windows) {
          (void)ensure_project_window(core, result.old_project, false, std::nullopt,
                                      host::kOriginHost);
        } else {
          cleanup_session_window(core, result.old_project, true);
        }
        // Sent after the old project's window has been dealt with, so the request for focus on the
        // followed window comes last.
        const std::vector<wire::WindowOp> surface{wire::WindowOp{wire::WindowOp::Unminimize{}},
                                                  wire::WindowOp{wire::WindowOp::Show{}},
                                                  wire::WindowOp{wire::WindowOp::Focus{}}};
        link.window_ops(label, surface);
        window_mark_focused(core, label);
        debug_cd(fmt::format("cd-follow: window {} surfaced", label));
      }
    }
    // The session left one project's aggregate and joined the other's, so both buttons are worked
    // out again.
    push_project_taskbar(core, result.new_project);
    push_project_taskbar(core, result.old_project);
  }
  // Reached for a result of Stored as well, since the changed folder is part of the state.
  broadcast_desktop_state(core);
}

void cwd_follow_road_install(host::RoadSeams& road) {
  road.cwd_report_scan = [](HostCore&, LiveSession& s) -> std::optional<std::string> {
    // Worked out on the first scan and kept for all sessions.
    static const std::string own_host = state::host_computer_name();
    auto found = stream::cwd_report_last(s.tail_text, own_host);
    if (!found) return std::nullopt;
    std::string cleaned = stream::path_from_output_text(*found);
    if (cleaned == s.last_cwd_report) return std::nullopt;
    // Remembered before the comparison with the stored folder. If the tail still holds /srv/b at
    // the next scan, the check above stops it, even if following changed nothing.
    s.last_cwd_report = cleaned;
    if (cleaned == stream::path_from_output_text(s.session.cwd)) return std::nullopt;
    // Returns the text as found, not the cleaned form used for comparing; cwd_follow_apply does
    // its own cleaning.
    return found;
  };
  road.cwd_follow_apply = [](HostCore& core, const std::string& session_id,
                             const std::string& reported) {
    cwd_follow_apply(core, session_id, reported);
  };
}

}  // namespace pellora::sessions
