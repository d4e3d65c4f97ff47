/*
 * Rebuilds live sessions from what the keeper still holds, then keeps the keeper's metas current.
 * Entries are parsed and sorted first. Each is then resumed on its own: record, attach, handles,
 * insertion into the desktop state, replay, and only then the threads for live output and exit, so
 * old output is fed before new output. A session that cannot be resumed is logged and left out
 * without stopping the others. The metas written by the sync thread carry the tab places and
 * selections by which the next resume sorts and selects.
 */
#include "host/lifecycle/session_resume.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "host/desktop/desktop_projects.h"
#include "host/sessions/host_folders.h"
#include "host/consoles/hosted_session.h"
#include "host/consoles/keeper_client.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/model/pty_session.h"
#include "host/road/viewer_input.h"
#include "host/model/session_input.h"
#include "host/sessions/session_ops.h"
#include "host/sessions/sessions_create.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/view/snapshot.h"
#include "host/model/history_segments.h"
#include "host/model/live_record.h"
#include "host/road/output_pump.h"
#include "host/stream/stream_filter.h"
#include "common/utf8_lossy.h"
#include "keeper/host_files.h"

namespace pellora::sessions {

namespace {

using host::NamedGuard;

// The core's own clock wins when it is set. Milliseconds are split into seconds and nanoseconds:
// 1500 ms gives 1 s and 500 * 1000000 = 500000000 ns. The largest remainder, 999, gives 999000000,
// which still fits 32 bits.
std::string created_now_text(host::HostCore& core) {
  const std::int64_t now_ms = core.clock ? core.clock() : state::debug_now_unix_ms();
  return host::format_rfc3339(now_ms / 1000, static_cast<std::uint32_t>(now_ms % 1000) * 1000000u);
}

// The project a resumed session belongs to ("desktop state" held): the project of the meta's id,
// else the one that holds the meta's folder, else the meta's project as a new transient project.
// A stand-in goes to the default project.
Expected<state::Project> resolve_project(host::DesktopState& ds, const ResumeEntry& entry) {
  if (entry.unreadable) return default_session_project(ds);
  const state::Project& wanted = entry.meta.project;
  if (auto found = project_lookup(ds, wanted.id)) return *found;
  if (auto found = project_for_folder(ds, wanted.path)) return *found;
  state::Project transient;
  transient.id = wanted.id;
  transient.name = wanted.name;
  transient.path = wanted.path;
  transient.created_at = wanted.created_at;
  transient.persistent = false;
  transient.path_missing = wanted.path_missing;
  // Together with the search below this can be repeated for one id: a second call replaces the
  // stored project and does not list the id twice in project_order.
  ds.transient_projects.insert_or_assign(transient.id, transient);
  if (std::find(ds.project_order.begin(), ds.project_order.end(), transient.id) ==
      ds.project_order.end()) {
    ds.project_order.push_back(transient.id);
  }
  return transient;
}

// The record a resumed session starts from: the meta's, with the keeper's id, the resolved project,
// running, and the state that only live output sets back to its start.
state::TerminalSession resumed_record(const ResumeEntry& entry, const std::string& project_id) {
  state::TerminalSession record = entry.meta.session;
  // The meta text carries an id of its own, but the sessions map and the later calls of the resume
  // key on the keeper's, so that one must win.
  record.id = entry.info.id;
  record.project_id = project_id;
  record.status = "running";
  record.exit_code.reset();
  record.tui_mode = state::TuiMode::Canonical;
  record.activity = state::Activity::Idle;
  record.activity_since.reset();
  record.taskbar = state::TaskbarProgress{};
  record.taskbar_since.reset();
  return record;
}

}  // namespace

// ---- entries ----

std::optional<std::string> process_cwd(std::uint32_t pid) {
  // With an error_code the read does not throw, so a process that has ended, or whose link may not
  // be read, simply gives none.
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid), ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

// A meta that fails to parse does not cost the session. The fields set below make it usable, while
// project and place keep their defaults: resolve_project tests `unreadable` instead of reading the
// project, and the missing tab index sorts the entry behind the placed ones.
ResumeEntry resume_entry_for(const wire::SessionInfo& info, const StandInFacts& facts) {
  ResumeEntry entry;
  entry.info = info;
  auto meta = hosted_meta_parse(info.meta);
  if (meta) {
    entry.meta = std::move(*meta);
    return entry;
  }
  entry.unreadable = meta.error();
  state::TerminalSession& s = entry.meta.session;
  s.id = info.id;
  s.title = "Terminal";
  std::optional<std::string> cwd;
  // The pid is optional. Without it, or when its folder cannot be read, the session gets the home
  // folder.
  if (info.pid && facts.process_cwd) cwd = facts.process_cwd(*info.pid);
  s.cwd = cwd ? *cwd : facts.home;
  s.shell_id = facts.shell_id;
  s.status = "running";
  s.created_at = facts.now_text;
  return entry;
}

// Tab indexes 2, none, 0 come out as 0, 2, none. Two entries that tie on the creation time as well
// keep the order in which the keeper listed them.
void resume_entries_order(std::vector<ResumeEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ResumeEntry& a, const ResumeEntry& b) {
    const auto& ta = a.meta.place.tab_index;
    const auto& tb = b.meta.place.tab_index;
    // Past this test both indexes are set or both are missing, so checking `ta` alone is enough
    // before both are dereferenced.
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta && *ta != *tb) return *ta < *tb;
    return a.meta.session.created_at < b.meta.session.created_at;
  });
}

// ---- the replay ----

std::string grid_epochs_text(const std::vector<wire::GridEpoch>& grids) {
  // Epochs of 80x24 from offset 0 and 120x40 from offset 512 give "80x24@0 120x40@512"; an empty
  // list gives an empty text.
  std::string out;
  for (const auto& g : grids) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}x{}@{}", g.cols, g.rows, g.offset);
  }
  return out;
}

void replay_feed(host::HostCore& core, const std::string& id, const std::vector<std::uint8_t>& replay,
                 const std::vector<wire::GridEpoch>& grids, std::uint16_t cols, std::uint16_t rows) {
  // Each run is a stretch of the replay with one grid. Noting that grid before pumping the stretch
  // lets its output meet the size it was written for.
  const auto runs = stream::grid_epoch_runs(replay.size(), grids, 0, cols, rows);
  stream::StreamFilterState filter;
  // Bytes carried from one run to the next. If a grid change falls between the two bytes of "é"
  // (C3 A9), C3 waits here and goes out with the following run instead of being decoded as broken
  // text.
  std::string pending;
  for (const auto& run : runs) {
    pty_session_note_grid_locked(core, id, run.cols, run.rows);
    pending.append(reinterpret_cast<const char*>(replay.data()) + run.start, run.end - run.start);
    std::string text = stream::stream_take_utf8_prefix(pending);
    std::string out = stream::stream_opt_filter(filter, text);
    if (!out.empty()) stream::terminal_output_pump(core, id, std::move(out));
  }
  // What the filter still holds came before the undecoded bytes, so it goes first. A character cut
  // off by the end of the replay is decoded lossily, as no further bytes will complete it.
  std::string last = stream::stream_filter_take_carry(filter);
  last += stream::utf8_decode_lossy(std::string_view(pending));
  if (!last.empty()) stream::terminal_output_pump(core, id, std::move(last));
  // The last run's grid need not be the session's present one, so the present one is set again
  // before live output starts.
  pty_session_note_grid_locked(core, id, cols, rows);
}

// ---- one session ----

std::optional<std::pair<std::string, std::string>> resume_session(
    const std::shared_ptr<host::HostCore>& core, const std::shared_ptr<KeeperClient>& client,
    const ResumeEntry& entry) {
  const std::string& id = entry.info.id;
  // 1-2. The project and the record.
  state::TerminalSession record;
  {
    NamedGuard guard(core->desktop_state_lock);
    auto project = resolve_project(core->desktop_state, entry);
    if (!project) {
      state::debug_log_echo("pty", fmt::format("could not restore id={}: {}", id, project.error()));
      return std::nullopt;
    }
    record = resumed_record(entry, project->id);
  }
  // 3. The keeper's replay.
  auto attached = pty_client_attach(client, entry.info);
  // No session has been inserted yet, so giving up here or at the handles below leaves at most a
  // transient project behind.
  if (!attached) {
    state::debug_log_echo("pty", fmt::format("could not restore id={}: {}", id, attached.error()));
    return std::nullopt;
  }
  std::vector<std::uint8_t> replay = std::move(attached->replay);
  std::vector<wire::GridEpoch> grids = std::move(attached->grids);
  // 4. The console's faces.
  auto handles = pty_session_handles_from_pair(std::move(attached->session), client);
  if (!handles) {
    state::debug_log_echo("pty", fmt::format("could not restore id={}: {}", id, handles.error()));
    return std::nullopt;
  }
  // Both values are copied now because the record is moved into the live session below, and they
  // form the result of a successful resume.
  const std::string project_id = record.project_id;
  const std::string order_time = record.interacted_at ? *record.interacted_at : record.created_at;
  // 5. The live session, in the session order and, when it was, selected.
  std::optional<LiveSession> replaced;
  {
    NamedGuard guard(core->desktop_state_lock);
    auto& ds = core->desktop_state;
    InputQueue input = spawn_pty_writer(id, std::move(handles->writer));
    LiveSession live = pty_session_new(std::move(record), std::move(handles->master), std::move(input),
                                       std::move(handles->killer), entry.info.cols, entry.info.rows,
                                       handles->pid);
    live.keeper_hosted = true;
    live.shell_pid = handles->pid;
    if (auto it = ds.sessions.find(id); it != ds.sessions.end()) {
      // A session already held under this id is moved out under the lock and destroyed after it,
      // so its teardown does not run while "desktop state" is held.
      replaced = std::move(it->second);
      ds.sessions.erase(it);
    }
    ds.sessions.emplace(id, std::move(live));
    // Erasing before appending keeps the id in the list once and at its end. As entries are
    // resumed in sorted order, the restored tabs line up in that order.
    ds.session_order.erase(std::remove(ds.session_order.begin(), ds.session_order.end(), id),
                           ds.session_order.end());
    ds.session_order.push_back(id);
    if (entry.meta.place.selected) ds.selected_sessions[project_id] = id;
  }
  replaced.reset();
  // 6. What came back, in the sync log.
  if (state::sync_debug_enabled()) {
    state::debug_log("journal", fmt::format("restore session={} bytes={} grids={}", id, replay.size(),
                                            grid_epochs_text(grids)));
  }
  // 7. The replay marks, and the grid the session has now.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  {
    NamedGuard guard(core->desktop_state_lock);
    // The lock was released since the insertion, so the session may be gone. It is therefore
    // looked up again here and in step 9, and the marks are skipped when it is missing.
    auto it = core->desktop_state.sessions.find(id);
    if (it != core->desktop_state.sessions.end()) {
      it->second.replaying = true;
      // Notices in old output were raised when it was new. Step 9 replaces this scanner with a
      // fresh one, which also drops any sequence left half scanned at the end of the replay.
      it->second.notices.quiet = true;
      cols = it->second.cols;
      rows = it->second.rows;
    }
  }
  // 8. The replay through the output road.
  replay_feed(*core, id, replay, grids, cols, rows);
  // 9. The marks off; the look-here mark back; fresh per-run trackers.
  {
    NamedGuard guard(core->desktop_state_lock);
    auto it = core->desktop_state.sessions.find(id);
    if (it != core->desktop_state.sessions.end()) {
      LiveSession& live = it->second;
      // Set after the feed, so the kept mark wins over whatever the replay did to it.
      live.notice_pending = entry.meta.look_here;
      live.notices = stream::TerminalNoticeScanner{};
      stream::live_session_reset_tracking(live);
      live.replaying = false;
    }
  }
  // 10. Live output and the exit.
  if (auto started = stream::session_output_start(core, id, std::move(handles->reader),
                                                  handles->grid_slot);
      !started) {
    // Failing to start live output does not undo the resume: the session keeps its replayed
    // screen, and its exit is still waited for below.
    state::debug_log_echo("session", fmt::format("output of {}: {}", id, started.error()));
  }
  // Started last, so an exit that happened during the resume is handled after the replay has been
  // fed and the live output start has been attempted.
  hosted_waiter_thread_start(core, id, std::move(handles->exit));
  // 11.
  if (entry.unreadable) {
    state::debug_log_echo("pty", fmt::format("restored id={} without its record ({})", id,
                                             *entry.unreadable));
  } else {
    state::debug_log_echo("pty", fmt::format("restored id={} project={}", id, project_id));
  }
  return std::make_pair(project_id, order_time);
}

// ---- the whole resume ----

std::vector<std::string> startup_project_order(std::vector<std::pair<std::string, std::string>> order) {
  // The pairs (10:00, A), (12:00, B), (11:00, A) sort to 12:00 B, 11:00 A, 10:00 A and give B, A:
  // a project ranks by its most recent session.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (auto& [time, project] : order) {
    if (seen.insert(project).second) ids.push_back(std::move(project));
  }
  return ids;
}

std::vector<std::string> resume_kept_sessions(const std::shared_ptr<host::HostCore>& core,
                                              const std::shared_ptr<KeeperClient>& client) {
  std::vector<std::string> restored;
  // (time text, project id) per restored session.
  std::vector<std::pair<std::string, std::string>> window_order;
  // Without a linked keeper both lists stay empty, and the code after this block falls back to the
  // default project.
  if (client && client->linked()) {
    StandInFacts facts;
    {
      NamedGuard guard(core->desktop_state_lock);
      const auto& ds = core->desktop_state;
      facts.shell_id = host::default_shell_id_for(ds.store.state.settings, host::shells_collect(ds));
    }
    facts.now_text = created_now_text(*core);
    facts.process_cwd = process_cwd;
    facts.home = keeper::path_expand_home("~");
    std::vector<ResumeEntry> entries;
    for (const auto& info : client->link().sessions) entries.push_back(resume_entry_for(info, facts));
    resume_entries_order(entries);
    for (const auto& entry : entries) {
      auto done = resume_session(core, client, entry);
      if (!done) continue;
      restored.push_back(entry.info.id);
      // The pair is turned round here: resume_session returns project then time, while
      // startup_project_order sorts on the time as first member.
      window_order.emplace_back(done->second, done->first);
    }
    state::resume_batch_replace(*core, restored);
  }

  // The start-up project: the most recently used restored one, else the default project.
  const std::vector<std::string> project_ids = startup_project_order(window_order);
  std::optional<std::string> startup;
  {
    NamedGuard guard(core->desktop_state_lock);
    auto& ds = core->desktop_state;
    if (!project_ids.empty()) {
      if (auto found = project_lookup(ds, project_ids.front())) startup = found->id;
    }
    if (!startup) {
      if (auto fallback = default_session_project(ds)) startup = fallback->id;
    }
  }
  // With no default project either, there is nothing to open or pin; this return also skips the
  // meta sync thread, the broadcast and the resume deadline.
  if (!startup) return restored;
  if (core->desktop_link && core->desktop_link->is_connected()) {
    state::open_startup_windows(core, *startup, project_ids);
  } else {
    state::state_pin_project(*core, *startup);
    (void)keeper_link_get(*core);
  }
  // Started only after the loop, because tab places are counted over the sessions present: a sync
  // in the middle of the resume would write places counted over a part of them.
  pty_meta_thread_start(core);
  if (!restored.empty()) {
    core->road.broadcast_desktop_state(*core);
    state::resume_deadline_start(core);
  }
  return restored;
}

// ---- the meta sync ----

std::vector<std::pair<std::string, std::string>> session_ids_for_keeper(const host::DesktopState& ds) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto order = host::session_ids_ordered(ds);
  // Ids already given a place. Both passes check it, so the second one adds only what the listed
  // projects did not cover.
  std::set<std::string> placed;
  auto place_sessions_of = [&](const state::Project& project) {
    const auto selected = ds.selected_sessions.find(project.id);
    for (const auto& id : order) {
      if (placed.count(id)) continue;
      auto it = ds.sessions.find(id);
      if (it == ds.sessions.end() || it->second.session.project_id != project.id) continue;
      TabPlace place;
      // The place counts across projects, not within one: if the first project has two sessions
      // they get 0 and 1, and the next project's first session gets 2.
      place.tab_index = out.size();
      place.selected = selected != ds.selected_sessions.end() && selected->second == id;
      out.emplace_back(id, hosted_meta_encode(it->second.session, project,
                                              it->second.notice_pending, place));
      placed.insert(id);
    }
  };
  for (const auto& project : host::list_projects_ordered(ds)) place_sessions_of(project);
  // Sessions of a known project that is not listed (a transient one nobody shows).
  for (const auto& id : order) {
    if (placed.count(id)) continue;
    auto it = ds.sessions.find(id);
    if (it == ds.sessions.end()) continue;
    // One unplaced session brings in all the sessions of its project, so they get neighbouring
    // places. A session whose project is unknown is left out.
    if (auto project = project_lookup(ds, it->second.session.project_id)) place_sessions_of(*project);
  }
  return out;
}

void hosted_sync_meta(host::HostCore& core, KeeperClient& client) {
  std::vector<std::pair<std::string, std::string>> metas;
  {
    NamedGuard guard(core.desktop_state_lock);
    // The texts are built under the lock and sent after it, so talking to the keeper does not hold
    // up other users of the desktop state.
    metas = session_ids_for_keeper(core.desktop_state);
  }
  for (const auto& [id, meta] : metas) {
    if (meta.empty()) {
      // The keeper keeps the last text that was written.
      state::debug_log_echo("pty", fmt::format("could not write the meta of id={}; keeping the last one", id));
      continue;
    }
    pty_client_set_meta(client, id, meta);
  }
}

void pty_meta_thread_start(std::weak_ptr<host::HostCore> weak, std::chrono::milliseconds period) {
  std::thread([weak = std::move(weak), period] {
    state::debug_set_thread_label("pty-meta");
    for (;;) {
      // Sleeping comes first, so the first sync runs one period after the start. During the sleep
      // the thread holds just a weak reference, so it does not keep the core alive between passes.
      std::this_thread::sleep_for(period);
      auto core = weak.lock();
      if (!core || core->shutting_down.load()) return;
      std::shared_ptr<KeeperClient> client;
      {
        NamedGuard guard(core->pty_client_lock);
        // The client is copied out so that its lock is released before hosted_sync_meta takes
        // "desktop state"; the copy keeps the client alive for the whole pass.
        client = core->pty_client;
      }
      if (client && client->linked() && client->alive()) hosted_sync_meta(*core, *client);
    }
  }).detach();
}

// ---- the exit ----

void hosted_waiter_thread_start(const std::shared_ptr<host::HostCore>& core, const std::string& id,
                                ExitSource exit) {
  // The wait can last as long as the session, so the thread does not keep the core alive
  // meanwhile. If the core is gone when the exit comes, nobody is left to tell.
  std::weak_ptr<host::HostCore> weak = core;
  std::thread([weak, id, exit = std::move(exit)]() mutable {
    state::debug_set_thread_label("waiter-" + id);
    const auto end = session_end_take(exit);
    if (!end) return;
    auto held = weak.lock();
    if (!held) return;
    // Must come before the exit is reported, or the session could be ended while its final output
    // is still on the way.
    session_output_settle(*held, id, end->output_before);
    held->road.handle_session_exit(*held, id, end->code);
  }).detach();
}

// ---- installing ----

}  // namespace pellora::sessions
