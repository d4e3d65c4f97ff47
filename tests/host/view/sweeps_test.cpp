// One tick at a time of the activity, viewport and presence sweeps, on hand-moved clocks and the
// real process table: what each broadcasts and when, held marks, completions, the adoption of a
// launcher's command, and that no broadcast runs with "desktop state" held.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/shells/process_table.h"
#include "host/road/activity.h"
#include "host/records/host_helpers.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/road/session_taskbar.h"
#include "host/view/sweeps.h"
#include "host/road/viewports.h"
#include "snapshot_fixture.h"

namespace pellora::snapshot_test {
namespace {

using state::Activity;
using stream::ShellMark;

// A child process of this test in a process group of its own; the group is ended and the child
// reaped when the handle goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group, so that its children end with it
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until `pid` runs the program `name` (a fresh child may not have started it yet).
bool wait_for_program(pid_t pid, const std::string& name) {
  for (int i = 0; i < 400; ++i) {
    const auto stat = sessions::process_stat(pid);
    if (stat && stat->comm == name) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the process has a child in /proc that runs `name`; the child's pid.
std::optional<pid_t> wait_for_child(pid_t parent, const std::string& name) {
  for (int i = 0; i < 400; ++i) {
    const auto table = sessions::process_table_snapshot();
    for (pid_t child : table.children(parent)) {
      if (table.name(child) == name) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

class SweepTest : public CoreTest {
 protected:
  std::size_t count(const std::string& what) const { return calls(what).size(); }
  void expect_no_call_under_the_lock() const {
    for (const auto& call : calls()) EXPECT_FALSE(call.lock_held) << call.what << " " << call.session_id;
  }
};

// ---- viewports ----

TEST_F(SweepTest, RemoteViewportsExpireAfterTwoSecondsAndHandTheGridOn) {
  add_session("s");
  const auto base = clocks_->steady();
  with_session("s", [&](sessions::LiveSession& s) {
    const auto old = sessions::ViewerKey::remote("old");
    stream::viewport_claim(s, sessions::ViewerKey::desktop("w"), 100, 30,
                           base - std::chrono::milliseconds(5000));
    stream::viewport_claim(s, old, 120, 50, base - std::chrono::milliseconds(2000));
    stream::viewport_claim(s, sessions::ViewerKey::remote("young"), 90, 40,
                           base - std::chrono::milliseconds(1900));
    (void)stream::grid_owner_apply(s, old, 120, 50, true, base);
  });

  // old is 2.0 s old: evicted; young, 1.9 s old and claimed last, survives and takes the grid.
  host::viewport_sweep(*core_);
  with_session("s", [&](sessions::LiveSession& s) {
    EXPECT_EQ(s.viewports.count(sessions::ViewerKey::remote("old")), 0u);
    EXPECT_EQ(s.viewports.count(sessions::ViewerKey::remote("young")), 1u);
    EXPECT_EQ(s.grid_owner, sessions::ViewerKey::remote("young"));
    EXPECT_EQ(s.cols, 90);
    EXPECT_EQ(s.rows, 40);
  });
  ASSERT_EQ(count("grid"), 1u);
  EXPECT_EQ(calls("grid")[0].detail, "90x40@0");
  EXPECT_EQ(count("state"), 1u);  // the first tick

  host::viewport_sweep(*core_);
  EXPECT_EQ(count("state"), 1u);  // unchanged
  EXPECT_EQ(count("grid"), 1u);

  // young reaches 2.0 s; the desktop viewport never expires and owns the grid now.
  clocks_->advance(std::chrono::milliseconds(100));
  host::viewport_sweep(*core_);
  with_session("s", [&](sessions::LiveSession& s) {
    EXPECT_EQ(s.viewports.size(), 1u);
    EXPECT_EQ(s.grid_owner, sessions::ViewerKey::desktop("w"));
  });
  EXPECT_EQ(calls("grid").back().detail, "100x30@0");
  EXPECT_EQ(count("state"), 2u);
  expect_no_call_under_the_lock();
}

// ---- presence ----

TEST_F(SweepTest, PresenceBroadcastsFirstAndOnChangeWithABridgeReload) {
  int reloads = 0;
  auto& slot = state::host_slots().bridge_reload;
  const auto saved = slot;
  slot = [&reloads](const std::shared_ptr<host::HostCore>&) { ++reloads; };

  host::presence_sweep(*core_);  // nothing connected: still broadcast once
  host::presence_sweep(*core_);
  EXPECT_EQ(count("state"), 1u);
  EXPECT_EQ(reloads, 1);

  {
    host::NamedGuard guard(core_->remote_clients_lock);
    core_->remote_clients.by_client_id["c"].device_id = "dev";
    core_->remote_clients.by_client_id["c"].last_message_ms = clocks_->unix_ms.load();
    core_->remote_clients.by_client_id["anonymous"].last_message_ms = clocks_->unix_ms.load();
  }
  host::presence_sweep(*core_);
  host::presence_sweep(*core_);
  EXPECT_EQ(count("state"), 2u);
  // Its last message ages out after 120 s.
  clocks_->advance(std::chrono::milliseconds(120001));
  host::presence_sweep(*core_);
  EXPECT_EQ(count("state"), 3u);
  EXPECT_EQ(reloads, 3);
  expect_no_call_under_the_lock();
  slot = saved;
}

// ---- activity ----

TEST_F(SweepTest, ActivityBroadcastsOnlyWhatChanged) {
  add_session("s", "proj");
  host::activity_sweep(*core_);
  EXPECT_TRUE(calls().empty());

  // Typed Enter at a prompt: current active; published by the first tick 250 ms on.
  with_session("s", [&](sessions::LiveSession& s) {
    (void)host::activity_note_input(s.activity, clocks_->steady(), clocks_->unix_ms.load());
  });
  clocks_->advance(std::chrono::milliseconds(249));
  host::activity_sweep(*core_);
  EXPECT_TRUE(calls().empty());
  clocks_->advance(std::chrono::milliseconds(1));
  host::activity_sweep(*core_);
  const auto activity = calls("activity");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].detail, "active 2026-01-01T00:00:00.250+00:00");
  EXPECT_EQ(calls("taskbar").at(0).detail, "indeterminate");
  EXPECT_EQ(calls("project-taskbar").at(0).detail, "proj");
  EXPECT_EQ(count("state"), 1u);
  with_session("s", [&](sessions::LiveSession& s) {
    EXPECT_EQ(s.session.activity, Activity::Active);
    EXPECT_EQ(s.session.taskbar.state, state::TaskbarState::Indeterminate);
  });

  clear_calls();
  host::activity_sweep(*core_);
  EXPECT_TRUE(calls().empty());

  // While idle in both states, a reported value is dropped and broadcast as a taskbar change alone.
  with_session("s", [&](sessions::LiveSession& s) {
    s.activity.current = s.activity.published = Activity::Idle;
    (void)host::taskbar_tracker_report(s.taskbar_tracker, state::TaskbarState::Value, 50,
                                       clocks_->unix_ms.load());
  });
  host::activity_sweep(*core_);
  EXPECT_EQ(count("taskbar"), 1u);
  EXPECT_EQ(count("project-taskbar"), 1u);
  EXPECT_EQ(count("activity"), 0u);
  EXPECT_EQ(count("state"), 1u);
  expect_no_call_under_the_lock();
}

// A busy report still shown when the program ends goes with the change to idle: the taskbar is
// broadcast once, inside the activity change, and not again as a change of its own.
TEST_F(SweepTest, GoingIdleDropsABusyReportWithTheActivityChange) {
  add_session("s", "proj");
  with_session("s", [&](sessions::LiveSession& s) {
    s.activity.current = s.activity.published = Activity::Active;
    s.activity.since_text = host::format_rfc3339_ms(clocks_->unix_ms.load());
    s.activity.prompt_idle = true;  // the command ended at a prompt
    (void)host::taskbar_tracker_report(s.taskbar_tracker, state::TaskbarState::Value, 50,
                                       clocks_->unix_ms.load());
    s.session.taskbar = host::taskbar_effective(s.taskbar_tracker);
  });
  clocks_->advance(std::chrono::milliseconds(10));
  host::activity_sweep(*core_);
  EXPECT_EQ(count("activity"), 1u);
  EXPECT_EQ(count("taskbar"), 1u);
  EXPECT_EQ(count("project-taskbar"), 1u);
  EXPECT_EQ(count("state"), 1u);
  with_session("s", [&](sessions::LiveSession& s) {
    EXPECT_EQ(s.session.activity, Activity::Idle);
    EXPECT_EQ(s.session.taskbar.state, state::TaskbarState::Clear);
    EXPECT_FALSE(host::taskbar_holds_busy(s.taskbar_tracker));
  });

  clear_calls();
  host::activity_sweep(*core_);
  EXPECT_TRUE(calls().empty());
  expect_no_call_under_the_lock();
}

TEST_F(SweepTest, CompletionAtTheThresholdAndLookHereBelowIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ran;
    bool reported_progress;
    bool completion;
    bool look_here;
  };
  const std::vector<Case> cases{
      {"exactly the threshold", std::chrono::milliseconds(8000), false, true, true},
      {"1 ms less", std::chrono::milliseconds(7999), false, false, false},
      {"1 ms less with progress", std::chrono::milliseconds(7999), true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_calls();
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      core_->desktop_state.sessions.clear();
      core_->desktop_state.store.state.settings.completion_notice_threshold_ms = 10000;  // 8000
    }
    add_session("s", "proj");
    const std::string started = host::format_rfc3339_ms(clocks_->unix_ms.load());
    with_session("s", [&](sessions::LiveSession& s) {
      s.activity.current = s.activity.published = Activity::Active;
      s.activity.since_text = started;
      s.activity.prompt_idle = true;  // the command ended at a prompt
      s.last_running_title = "cargo build";
      if (c.reported_progress) s.taskbar_tracker.reported_while_busy = true;
    });
    clocks_->advance(c.ran);
    host::activity_sweep(*core_);

    const auto finished = host::format_rfc3339_ms(clocks_->unix_ms.load());
    ASSERT_EQ(calls("activity").size(), 1u);
    EXPECT_EQ(calls("activity")[0].detail, "idle " + finished);
    const auto completions = calls("completion");
    EXPECT_EQ(completions.size(), c.completion ? 1u : 0u);
    if (c.completion && !completions.empty()) {
      EXPECT_EQ(completions[0].detail, "proj cargo build " + started + " " + finished);
    }
    with_session("s", [&](sessions::LiveSession& s) { EXPECT_EQ(s.notice_pending, c.look_here); });
    expect_no_call_under_the_lock();
  }
}

TEST_F(SweepTest, KeepAwakeHearsBusyAndActiveOnlyWhenItIsOn) {
  std::vector<std::pair<bool, bool>> wants;  // (busy, active)
  bool busy = false;
  core_->road.keep_awake_set_busy = [&busy](host::HostCore&, bool b) { busy = b; };
  core_->road.keep_awake_set_active = [&](host::HostCore&, bool active) {
    wants.emplace_back(busy, active);
    return true;
  };
  add_session("s");
  with_session("s", [&](sessions::LiveSession& s) {
    s.activity.current = s.activity.published = Activity::Active;
    (void)host::taskbar_tracker_report(s.taskbar_tracker, state::TaskbarState::Paused, 3, 0);
  });
  host::activity_sweep(*core_);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.store.state.settings.keep_device_awake = true;
  }
  host::activity_sweep(*core_);
  EXPECT_EQ(wants, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));
}

// ---- the real process table ----

TEST_F(SweepTest, HeldMarksWaitFor500MsAfterTheProgramEnded) {
  // This test process stands in for the shell: a child of it is the running program.
  add_session("s");
  with_session("s", [&](sessions::LiveSession& s) {
    s.shell_pid = static_cast<std::uint32_t>(::getpid());
    s.activity.current = s.activity.published = Activity::Active;
    (void)host::session_note_activity(s.activity, {ShellMark{stream::kMarkCommandDone, 0},
                                                   ShellMark{stream::kMarkPromptStart, 0}},
                                      true, clocks_->unix_ms.load());
  });
  auto program = std::make_unique<Child>(std::vector<std::string>{"sleep", "30"});
  ASSERT_TRUE(wait_for_program(program->pid(), "sleep"));

  host::activity_sweep(*core_);
  with_session("s", [&](sessions::LiveSession& s) {
    EXPECT_TRUE(s.activity.held_marks);
    EXPECT_EQ(s.activity.running_program, true);
  });

  program.reset();  // the program ended
  host::activity_sweep(*core_);  // the release timer starts
  clocks_->advance(std::chrono::milliseconds(499));
  host::activity_sweep(*core_);
  with_session("s", [&](sessions::LiveSession& s) {
    EXPECT_TRUE(s.activity.held_marks);
    EXPECT_EQ(s.activity.running_program, false);
  });
  EXPECT_EQ(count("activity"), 0u);

  clocks_->advance(std::chrono::milliseconds(1));
  host::activity_sweep(*core_);
  with_session("s", [&](sessions::LiveSession& s) {
    EXPECT_FALSE(s.activity.held_marks);
    EXPECT_TRUE(s.activity.marks_replayed);
    EXPECT_EQ(s.activity.current, Activity::Idle);
    EXPECT_EQ(s.session.activity, Activity::Idle);
  });
  EXPECT_EQ(count("activity"), 1u);
}

TEST_F(SweepTest, OnlyAWaitingLauncherAdoptsTheCommandUnderItsShell) {
  // A shell running a command: bash stays the parent because more follows the command.
  Child shell({"bash", "-c", "sleep 30; true"});
  ASSERT_TRUE(wait_for_program(shell.pid(), "bash"));
  const auto command = wait_for_child(shell.pid(), "sleep");
  ASSERT_TRUE(command);

  struct Case {
    const char* name;
    stream::LauncherState before;
    stream::LauncherState after;
    bool adopted;
  };
  const std::vector<Case> cases{
      {"plain shell", stream::LauncherState::None, stream::LauncherState::None, false},
      {"waiting launcher", stream::LauncherState::Waiting, stream::LauncherState::Adopted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_session("s");
    with_session("s", [&](sessions::LiveSession& s) {
      s.shell_pid = static_cast<std::uint32_t>(shell.pid());
      s.launcher.state = c.before;
      s.activity.marks_replayed = true;
    });
    host::activity_sweep(*core_);
    host::activity_sweep(*core_);
    with_session("s", [&](sessions::LiveSession& s) {
      EXPECT_EQ(s.launcher.state, c.after);
      const auto tracked = static_cast<std::uint32_t>(c.adopted ? *command : shell.pid());
      EXPECT_EQ(s.shell_pid, tracked);
      EXPECT_EQ(s.launcher.adopted_pid, c.adopted ? std::optional<std::uint32_t>(tracked) : std::nullopt);
      EXPECT_EQ(s.activity.marks_replayed, !c.adopted);
      // The shell (plain) has the command running under it; the adopted command has nothing.
      EXPECT_EQ(s.activity.running_program, !c.adopted);
    });
  }

  // A waiting launcher whose shell has no child yet stays waiting.
  Child idle_shell({"sleep", "30"});
  ASSERT_TRUE(wait_for_program(idle_shell.pid(), "sleep"));
  add_session("idle");
  with_session("idle", [&](sessions::LiveSession& s) {
    s.shell_pid = static_cast<std::uint32_t>(idle_shell.pid());
    s.launcher.state = stream::LauncherState::Waiting;
  });
  host::activity_sweep(*core_);
  with_session("idle", [&](sessions::LiveSession& s) {
    EXPECT_EQ(s.launcher.state, stream::LauncherState::Waiting);
    EXPECT_EQ(s.shell_pid, static_cast<std::uint32_t>(idle_shell.pid()));
  });
}

}  // namespace
}  // namespace pellora::snapshot_test
