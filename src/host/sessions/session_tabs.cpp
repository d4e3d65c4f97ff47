/*
 * Renames a session's tab, reorders a project's tabs and lists the programs under a session's
 * shell. Each function looks sessions up in the desktop state under its lock, and leaves that
 * scope before it broadcasts or reads the process table. A refused rename or reorder returns
 * before the model changes, so nothing is broadcast for it.
 */
#include "host/sessions/session_tabs.h"

#include <set>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/records/host_helpers.h"
#include "host/shells/process_table.h"
#include "host/shells/process_tree.h"

namespace pellora::sessions {

using host::HostCore;
using host::NamedGuard;

Expected<state::TerminalSession> sessions_rename(HostCore& core, const std::string& session_id,
                                                 const std::string& title) {
  auto checked = host::validate_tab_name(title);
  if (!checked) return unexpected(checked.error());
  state::TerminalSession copy;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return unexpected("Terminal not found.");
    auto& record = it->second.session;
    // Giving the current title again still sets `title_renamed`, so the record counts as renamed
    // from then on.
    if (record.title != *checked || !record.title_renamed) {
      record.title = *checked;
      record.title_renamed = true;
    }
    copy = record;
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("session", fmt::format("rename id={} title={}", session_id, copy.title));
  }
  core.road.broadcast_desktop_state(core);
  return copy;
}

Status<> sessions_reorder(HostCore& core, const std::string& project_id,
                          const std::vector<std::string>& session_ids) {
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    std::set<std::string> mine;
    for (const auto& [id, live] : ds.sessions) {
      if (live.session.project_id == project_id) mine.insert(id);
    }
    const std::set<std::string> given(session_ids.begin(), session_ids.end());
    // The size test catches duplicates, which the set swallows: for sessions a and b, the list a,
    // b, a yields an equal set, but 2 differs from 3.
    if (given.size() != session_ids.size() || given != mine) {
      return unexpected("Tab order does not match the project's sessions.");
    }
    auto next = session_ids.begin();
    // Only slots already holding one of the project's ids are rewritten, so other projects keep
    // their places: a, x, b with the request b, a becomes b, x, a.
    for (auto& slot : ds.session_order) {
      if (mine.count(slot) != 0 && next != session_ids.end()) slot = *next++;
    }
  }
  core.road.broadcast_desktop_state(core);
  return Ok{};
}

std::vector<std::string> sessions_running_programs(HostCore& core, const std::string& session_id) {
  std::optional<std::uint32_t> shell;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return {};
    const auto& live = it->second;
    if (live.session.status != "running") return {};
    shell = live.shell_pid ? live.shell_pid : live.pid;
  }
  if (!shell) return {};
  const auto table = process_table_snapshot();
  return process_tree_running_programs(table, static_cast<pid_t>(*shell));
}

}  // namespace pellora::sessions
