/*
 * Builds a host core that runs on test-driven clocks and replaces its road broadcast hooks with
 * recorders. Each hook turns its arguments into a short text, asks another thread whether the
 * desktop state lock is taken, and appends the result to one list, which tests read back in the
 * order of the calls. Sessions go straight into the desktop state under that same lock, without a
 * real terminal behind them. Setup has to run before a test touches the core, and teardown puts
 * back the process-wide settings a test may have changed.
 */
#include "snapshot_fixture.h"

#include <future>
#include <utility>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/view/snapshot.h"
#include "host/records/workspace_records.h"

namespace pellora::snapshot_test {

namespace {

// Whether another thread finds the lock taken: the hook's own thread may hold it (a fault), and
// std::mutex may not be tried by its holder.
bool held_elsewhere(host::NamedMutex& lock) {
  // get() waits for the helper thread, so the captured reference cannot outlive the call. A true
  // result says that some thread held the lock at that moment, not which one.
  return std::async(std::launch::async, [&lock] {
           if (!lock.try_lock()) return true;
           lock.unlock();
           return false;
         }).get();
}

}  // namespace

void CoreTest::SetUp() {
  // These settings live outside the core, so a fresh core alone would not clear what an earlier
  // test left in them.
  state::sync_debug_set(false);
  host::snapshot_seams_reset();
  core_ = host::host_core_new();
  // Both clock functions share ownership of the clocks, so they stay readable for as long as the
  // core keeps the functions.
  core_->clock = [c = clocks_] { return c->unix_ms.load(); };
  core_->monotonic_now = [c = clocks_] { return c->steady(); };
  core_->default_terminal_probe = [] { return false; };

  auto& road = core_->road;
  // The hooks take a plain pointer because the core stores them: a shared one would make the core
  // own itself and never be freed.
  auto* core = core_.get();
  road.broadcast_session_activity = [this, core](host::HostCore&, const std::string& id,
                                                 const host::ActivityChange& change) {
    record({"activity", id,
            fmt::format("{} {}", state::activity_name(change.activity), change.since),
            held_elsewhere(core->desktop_state_lock)});
  };
  road.broadcast_session_taskbar = [this, core](host::HostCore&, const std::string& id,
                                                const state::TaskbarProgress& taskbar,
                                                const std::optional<std::string>&) {
    record({"taskbar", id, std::string(state::taskbar_state_name(taskbar.state)),
            held_elsewhere(core->desktop_state_lock)});
  };
  road.push_project_taskbar = [this, core](host::HostCore&, const std::string& project) {
    record({"project-taskbar", "", project, held_elsewhere(core->desktop_state_lock)});
  };
  road.broadcast_session_grid = [this, core](host::HostCore&, const std::string& id,
                                             const wire::GridEpoch& grid) {
    record({"grid", id, fmt::format("{}x{}@{}", grid.cols, grid.rows, grid.offset),
            held_elsewhere(core->desktop_state_lock)});
  };
  road.broadcast_desktop_state = [this, core](host::HostCore&) {
    record({"state", "", "", held_elsewhere(core->desktop_state_lock)});
  };
  road.announce_session_completion = [this, core](host::HostCore&, const std::string& id,
                                                  const std::string& project,
                                                  const std::string& title,
                                                  const host::CompletedRun& run) {
    record({"completion", id,
            fmt::format("{} {} {} {}", project, title, run.started_at, run.finished_at),
            held_elsewhere(core->desktop_state_lock)});
  };
}

void CoreTest::TearDown() {
  host::snapshot_seams_reset();
  state::sync_debug_set(false);
}

// The reference is returned after the guard is released, so using it is not covered by the lock.
// With other threads running, go through with_session instead.
sessions::LiveSession& CoreTest::add_session(const std::string& id, const std::string& project,
                                             const std::string& created_at) {
  auto [input, queue] = sessions::make_channel<std::string>(sessions::kSessionInputChunks);
  // The fixture keeps the receiving end so that the session's input channel does not lose its
  // reader when this method returns.
  inputs_.push_back(std::move(queue));
  state::TerminalSession record;
  record.id = id;
  record.project_id = project;
  record.title = "Terminal";
  record.cwd = "/tmp";
  record.shell_id = "bash";
  record.status = "running";
  record.created_at = created_at;
  auto live = sessions::pty_session_new(std::move(record), nullptr, std::move(input), nullptr, 80,
                                        24, std::nullopt);
  // Taken from the test clock, so the age of the activity is zero until a test advances the
  // clocks.
  live.activity.changed_at = clocks_->steady();
  host::NamedGuard guard(core_->desktop_state_lock);
  // An id that is already present has its session replaced, not kept.
  auto [it, inserted] = core_->desktop_state.sessions.insert_or_assign(id, std::move(live));
  return it->second;
}

// The callback runs under the desktop state lock, so it must not call add_session or with_session,
// which take it again.
void CoreTest::with_session(const std::string& id,
                            const std::function<void(sessions::LiveSession&)>& f) {
  host::NamedGuard guard(core_->desktop_state_lock);
  f(core_->desktop_state.sessions.at(id));
}

// Returns copies in recording order; an empty name selects every call.
std::vector<Call> CoreTest::calls(const std::string& what) const {
  std::lock_guard lock(calls_mutex_);
  std::vector<Call> out;
  for (const auto& call : calls_) {
    if (what.empty() || call.what == what) out.push_back(call);
  }
  return out;
}

void CoreTest::clear_calls() {
  std::lock_guard lock(calls_mutex_);
  calls_.clear();
}

// Hooks may run on different threads, hence a mutex of its own, separate from the core's locks.
void CoreTest::record(Call call) {
  std::lock_guard lock(calls_mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace pellora::snapshot_test
