// The tree under a real interactive bash on a PTY: what the user started is read from a fresh
// snapshot, and each question is answered as the session's activity display would ask it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "host/shells/process_tree.h"
#include "support.h"

namespace {

using namespace ptree_test;
using namespace pellora::sessions;
using Names = std::vector<std::string>;

// Waits until a snapshot satisfies `ready`, and returns it.
ProcessTable settled(const std::function<bool(const ProcessTable&)>& ready) {
  ProcessTable table;
  wait_until([&] {
    table = process_table_snapshot();
    return ready(table);
  });
  return table;
}

// The number of processes below `pid` named `name`. A copy that a shell forked and has not yet
// replaced with the program does not count, nor one in the middle of that (no arguments yet).
int count_below(const ProcessTable& table, pid_t pid, std::string_view name, int depth = 4) {
  if (depth == 0) return 0;
  int n = 0;
  for (pid_t c : table.children(pid)) {
    if (table.name(c) == name && process_argv(c) && !process_is_forked_subshell(c, pid)) ++n;
    n += count_below(table, c, name, depth - 1);
  }
  return n;
}

TEST(ProcessTree, WhatRunsUnderARealBash) {
  struct Case {
    std::string line;
    std::string waits_for;  // a process of this name appears below the shell
    int how_many;
    ShellTreeState without_threshold;
    ShellTreeState with_threshold;
    Names programs;
    bool any_child;
  } cases[] = {
      {"sleep 300", "sleep", 1, ShellTreeState::Program, ShellTreeState::Program, {"sleep"}, false},
      // A nested interactive shell, idle. Without a threshold the walk starts at the shell's only
      // child of the same name (a shell that started itself again) and sees nothing below it.
      // The program list starts there too, so it is empty.
      {"bash", "bash", 1, ShellTreeState::None, ShellTreeState::NestedShell, {}, true},
      // The login shell is the only child of the same name: the list starts below it.
      {"bash -lc 'sleep 300; :'", "sleep", 1, ShellTreeState::Program, ShellTreeState::Program,
       {"sleep"}, false},
      {"bash -lc 'sleep 300; :' & sleep 300", "sleep", 2, ShellTreeState::Program,
       ShellTreeState::Program, {"bash", "sleep"}, false},
      {"sleep 300 & sleep 300", "sleep", 2, ShellTreeState::Program, ShellTreeState::Program,
       {"sleep"}, false},
      // A forked subshell: a copy of the shell, never a nested or launched shell.
      {"( sleep 300; : )", "sleep", 1, ShellTreeState::Program, ShellTreeState::Program,
       {"sleep"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    BashOnPty bash;
    ASSERT_GT(bash.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return process_start_time(bash.pid()).has_value(); }));
    const auto threshold = *process_start_time(bash.pid()) + std::chrono::milliseconds(10);
    // Let the shell's start settle past the threshold's tick before anything is started from it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bash.type(c.line);
    ProcessTable table = settled([&](const ProcessTable& t) {
      return count_below(t, bash.pid(), c.waits_for) >= c.how_many;
    });
    ASSERT_GE(count_below(table, bash.pid(), c.waits_for), c.how_many);

    EXPECT_EQ(process_tree_shell_state(table, bash.pid(), std::nullopt), c.without_threshold);
    EXPECT_EQ(process_tree_shell_state(table, bash.pid(), threshold), c.with_threshold);
    EXPECT_EQ(process_tree_has_running_program(table, bash.pid(), threshold),
              c.with_threshold == ShellTreeState::Program);
    EXPECT_EQ(process_tree_running_programs(table, bash.pid()), c.programs);
    EXPECT_EQ(process_tree_any_child(table, bash.pid()).has_value(), c.any_child);
    // An old child counts only through the interactive shells among them.
    const auto later = std::chrono::system_clock::now() + std::chrono::seconds(5);
    EXPECT_EQ(process_tree_shell_state(table, bash.pid(), later), ShellTreeState::None);
  }
}

TEST(ProcessTree, ProgramInsideANestedShellIsSeenThroughIt) {
  BashOnPty bash;
  ASSERT_GT(bash.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return process_start_time(bash.pid()).has_value(); }));
  bash.type("bash --norc");
  ProcessTable table = settled([&](const ProcessTable& t) {
    return count_below(t, bash.pid(), "bash") == 1;
  });
  auto nested = process_tree_any_child(table, bash.pid());
  ASSERT_TRUE(nested.has_value());
  // From now on the nested shell is old; what it starts is new.
  auto nested_start = process_start_time(*nested);
  ASSERT_TRUE(nested_start.has_value());
  const auto threshold = *nested_start + std::chrono::milliseconds(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bash.type("sleep 300");
  table = settled([&](const ProcessTable& t) {
    return count_below(t, bash.pid(), "sleep") == 1;
  });
  EXPECT_EQ(process_tree_shell_state(table, bash.pid(), threshold), ShellTreeState::Program);
  EXPECT_EQ(process_tree_shell_state(table, bash.pid(), std::nullopt), ShellTreeState::Program);
  // The nested shell is old and not a program itself: no direct child of the outer shell is new.
  EXPECT_FALSE(process_tree_has_running_program(table, bash.pid(), threshold));
  EXPECT_EQ(process_tree_running_programs(table, bash.pid()), (Names{"sleep"}));
  EXPECT_EQ(process_tree_any_child(table, bash.pid()), nested);
}

TEST(ProcessTree, OwnProcessesAndShellsThatRestartedThemselves) {
  ProcessTable table;
  table.add(100, 1, "pwsh", 1);
  table.add(101, 100, "pwsh", 2);    // the shell started itself again
  table.add(102, 101, "node", 3);
  table.add(103, 102, "git", 4);
  table.add(104, 101, "pellora", 5);  // this program: it and everything below never count
  table.add(105, 104, "vim", 6);
  table.add(106, 101, "node", 7);
  table.add(107, 101, "Tool.EXE", 8);
  table.add(108, 101, "", 9);
  EXPECT_EQ(process_tree_effective_shell(table, 100), 101);
  EXPECT_EQ(process_tree_effective_shell(table, 101), 101);  // several children
  EXPECT_EQ(process_tree_effective_shell(table, 102), 102);  // one child of another name
  EXPECT_EQ(process_tree_running_programs(table, 100), (Names{"node", "Tool.EXE", "git"}));
  EXPECT_TRUE(process_tree_running_programs(table, 999).empty());
  EXPECT_EQ(process_tree_shell_state(table, 999, std::nullopt), ShellTreeState::None);
  EXPECT_FALSE(process_tree_any_child(table, 999).has_value());
}

TEST(ProcessTree, VanishedPidsAndNonUtf8NamesDoNotStopTheWalks) {
  TempDir dir;
  const std::string odd = dir.file("odd\xFFname");
  std::filesystem::copy_file("/bin/sleep", odd);
  pid_t alive = start_process({odd, "300"}, {});
  pid_t gone = start_process({"/bin/sleep", "300"}, {});
  ASSERT_TRUE(wait_until([&] {
    auto s = process_stat(alive);
    auto g = process_stat(gone);
    return s && s->comm == "odd\xFFname" && g && g->comm == "sleep";
  }));
  ProcessTable table = process_table_snapshot();
  ::kill(gone, SIGKILL);
  wait_child(gone);

  const auto t0 = std::chrono::steady_clock::now();
  auto programs = process_tree_running_programs(table, ::getpid());
  EXPECT_NE(std::find(programs.begin(), programs.end(), "odd\xEF\xBF\xBDname"), programs.end());
  EXPECT_NE(std::find(programs.begin(), programs.end(), "sleep"), programs.end());
  EXPECT_EQ(process_tree_shell_state(table, ::getpid(), std::nullopt), ShellTreeState::Program);
  EXPECT_FALSE(process_tree_any_child(table, ::getpid()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  ::kill(alive, SIGKILL);
  wait_child(alive);
}

}  // namespace
