// A tab's title, a project's tab order and the programs under a session's shell, through the
// desktop operations.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "desktop_ops_fixture.h"
#include "host/desktop/desktop_projects.h"

// POSIX leaves it to the program to declare environ. The declaration has to stand outside the
// namespaces, or it would name another variable.
extern char** environ;

namespace pellora::desktop_ops_test {
namespace {

using namespace std::chrono_literals;

// Tabs here are sessions added straight to the model, with no terminal behind them; only the test
// of running programs starts a real shell and hands its pid to them.
class TabOpsTest : public DesktopOpsTest {
 public:
  void SetUp() override {
    DesktopOpsTest::SetUp();
    shown_ = sessions::projects_create(*core_, make_dir("shown").string(), "").value().id;
    // "client" shows a project, so it hears the broadcasts.
    host::NamedGuard guard(core_->desktop_state_lock);
    host::windows_rebind_label(core_->desktop_state.windows, "client", shown_);
  }
  // The id is added to session_order by hand, so the tabs stand in the order of the calls. The
  // default status is "running".
  void tab(const std::string& id, const std::string& project, const std::string& status = "running") {
    add_session(id, project, "2026-01-01T00:00:00+00:00", status);
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.session_order.push_back(id);
  }
  std::string shown_;
  std::vector<std::string> order() {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.session_order;
  }
};

TEST_F(TabOpsTest, RenameTrimsAndBroadcastsEvenUnchanged) {
  tab("s1", "p");
  struct Case {
    std::string title;
    std::string err;  // empty: renamed to "t"
  };
  // The title is trimmed before it is checked, so " t " becomes "t" and blanks count as empty.
  // Repeating "t" still broadcasts. A tab character gets the length message, however short the
  // title.
  const std::vector<Case> cases = {
      {" t ", ""},
      {"t", ""},
      {"   ", "Tab name cannot be empty."},
      {std::string(101, 'x'), "Tab name must be 100 characters or fewer."},
      {"a\tb", "Tab name must be 100 characters or fewer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto before = state_events("client");
    auto out = call("rename_session", json{{"sessionId", "s1"}, {"title", c.title}});
    if (!c.err.empty()) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.err);
      EXPECT_EQ(state_events("client"), before);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)["title"], "t");
    EXPECT_EQ((*out)["titleRenamed"], true);
    EXPECT_EQ(state_events("client"), before + 1);
  }
  EXPECT_EQ(call("rename_session", json{{"sessionId", "gone"}, {"title", "x"}}).error(),
            "Terminal not found.");
}

TEST_F(TabOpsTest, ReorderKeepsOtherProjectsInTheirSlots) {
  tab("a", "p");
  tab("b", "p");
  tab("x", "q");
  tab("c", "p");
  tab("e", "p", "exited");
  // The order is a, b, x, c, e, and project p owns every slot but the third. Its tabs fill those
  // slots as asked, c, a, e, b, while x stays put, giving c, a, x, e, b. The exited tab e takes
  // part too.
  ASSERT_TRUE(call("reorder_sessions", json{{"projectId", "p"}, {"sessionIds", {"c", "a", "e", "b"}}})
                  .has_value());
  EXPECT_EQ(order(), (std::vector<std::string>{"c", "a", "x", "e", "b"}));
  const std::string refused = "Tab order does not match the project's sessions.";
  // The lists leave out e, repeat b, put x from another project in place of b, and name c twice in
  // place of a. The last two have the right length.
  for (const json& ids : {json{"c", "a", "b"}, json{"c", "a", "e", "b", "b"}, json{"c", "a", "e", "x"},
                          json{"c", "c", "e", "b"}}) {
    SCOPED_TRACE(ids.dump());
    auto out = call("reorder_sessions", json{{"projectId", "p"}, {"sessionIds", ids}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), refused);
    EXPECT_EQ(order(), (std::vector<std::string>{"c", "a", "x", "e", "b"}));
  }
}

TEST_F(TabOpsTest, RunningProgramsListsWhatRunsUnderTheShell) {
  pid_t pid = 0;
  // The trailing "true" keeps bash from replacing itself with sleep as its last command, so sleep
  // runs as a child of the shell.
  const char* argv[] = {"/bin/bash", "-c", "sleep 300; true", nullptr};
  // Its own process group, so that the shell and its sleep end together.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ASSERT_EQ(::posix_spawn(&pid, "/bin/bash", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  ::posix_spawnattr_destroy(&attr);
  tab("s1", "p");
  tab("gone", "p", "exited");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.sessions.at("s1").shell_pid = static_cast<std::uint32_t>(pid);
    // Both sessions point at the same live shell, so the empty answer for "gone" comes from its
    // exited status and not from a dead pid.
    core_->desktop_state.sessions.at("gone").shell_pid = static_cast<std::uint32_t>(pid);
  }
  json programs;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The shell may not have started sleep yet, so the call is repeated every 20 ms for up to 30
  // seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    programs = call("session_running_programs", json{{"sessionId", "s1"}}).value();
    if (!programs.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  // An EXPECT, so that a wrong list still lets the test go on to end and reap the shell. The shell
  // itself is not listed.
  EXPECT_EQ(programs, json{"sleep"});
  EXPECT_EQ(call("session_running_programs", json{{"sessionId", "gone"}}).value(), json::array());
  EXPECT_EQ(call("session_running_programs", json{{"sessionId", "nope"}}).value(), json::array());
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace pellora::desktop_ops_test
