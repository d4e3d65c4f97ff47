/*
 * Checks which arguments a process hands on when it is started again, and the identity message it
 * builds about itself. The second check needs a process with a known command line, so the test
 * starts a copy of its own binary, limited to the same test. An environment variable sends the
 * copy into its own branch, and its exit status carries the result back.
 */
#include "common/process_identity.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process_flags.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pellora::state {
namespace {

using Args = std::vector<std::string>;

// Set in the copy of this binary that ReportsItsOwnArguments starts.
constexpr const char* kChildMarker = "PELLORA_TEST_IDENTITY_CHILD";

TEST(ProcessIdentity, RelaunchArguments) {
  // The expected lists hold no `--headless`, which is added once the flag is set, so the flag must
  // still be false here.
  ASSERT_FALSE(headless_flag());
  struct Row {
    Args args;
    Args relaunch;
  };
  // The result has a fixed order, not that of the input, and a switch counts only when it matches
  // exactly: `--clean-environment=1` is dropped.
  const Row rows[] = {
      {{}, {}},
      {{"--host"}, {}},
      {{"--keep-environment", "--clean-environment"}, {"--clean-environment", "--keep-environment"}},
      {{"--clean-environment", "--environment-cleaned"}, {"--clean-environment"}},
      {{"--clean-environment=1", "--keep-environment-x"}, {}},
      {{"--keep-environment"}, {"--keep-environment"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    EXPECT_EQ(relaunch_args(r.args), r.relaunch);
  }
}

TEST(ProcessIdentity, ReportsItsOwnArguments) {
  if (std::getenv(kChildMarker) != nullptr) {
    // The started copy: it has the two switches among its arguments and is the background host.
    headless_flag_init(true);
    wire::Control::Hello hello = current_process_identity(wire::KeeperRole::Replace);
    EXPECT_EQ(hello.protocol, 5u);
    EXPECT_EQ(hello.role, wire::KeeperRole::Replace);
    EXPECT_EQ(hello.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(hello.exe, std::filesystem::read_symlink("/proc/self/exe").string());
    // The copy was started with the keep switch first and a test filter in between. The filter is
    // gone, the order is the fixed one, and `--headless` comes from the flag set above.
    EXPECT_EQ(hello.relaunch, (Args{"--headless", "--clean-environment", "--keep-environment"}));
    return;
  }

  wire::Control::Hello here = current_process_identity(wire::KeeperRole::App);
  EXPECT_EQ(here.protocol, 5u);
  EXPECT_EQ(here.role, wire::KeeperRole::App);
  EXPECT_EQ(here.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(here.relaunch.empty());

  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--keep-environment",
                                   "--gtest_filter=ProcessIdentity.ReportsItsOwnArguments",
                                   "--clean-environment"};
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must not change until the copy is
  // started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Added before any pointer is taken, since growing the vector may move the strings.
  env_text.push_back(std::string(kChildMarker) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A failed check in the copy shows up here as a nonzero exit status.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pellora::state
