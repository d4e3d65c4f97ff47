/*
 * Checks liveness, waiting, termination, image path and user lookups against real processes,
 * through a raw pid and through a pidfd. The tests start or fork a child, act on it and reap it
 * themselves, so that the same calls can be tried on a process that runs, one that has ended but
 * is unreaped, and one that is gone. An unreaped child keeps its pid reserved, so the ended state
 * is looked at before the reap. The name check at the end is a plain table and starts nothing.
 */
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

namespace pellora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child of this test that is not reaped until the test says so.
pid_t start_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno. A gtest ASSERT cannot be used
  // in a function that returns a value, so a failure is recorded here and the caller goes on.
  EXPECT_EQ(posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// The child exits at once and is reaped, so neither a process nor a zombie holds the number until
// the kernel hands it out again.
pid_t reaped_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  reap(pid);
  return pid;
}

// Symlinks are resolved because the running image is reported by its real path: where /bin links
// to /usr/bin, a plain "/bin/sleep" would not match.
std::string sleep_binary() { return std::filesystem::canonical("/bin/sleep").string(); }

TEST(Process, APidWithNoProcessIsGone) {
  const pid_t pid = reaped_pid();
  const auto start = Clock::now();
  EXPECT_TRUE(process_wait_exit(pid, 10s));
  // The wait was allowed 10 s, so ending within 1 s shows that it saw the missing process rather
  // than ran out.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(process_is_alive(pid));
  EXPECT_FALSE(process_terminate_and_wait(pid));
  EXPECT_FALSE(process_image_path(pid));
  EXPECT_FALSE(process_user(pid));
  EXPECT_FALSE(PidFd::open(pid));
  // An empty pidfd counts the same way.
  EXPECT_TRUE(process_wait_exit(PidFd(), 10s));
  EXPECT_FALSE(process_is_alive(PidFd()));
  EXPECT_FALSE(process_terminate_and_wait(PidFd()));
}

TEST(Process, ARunningProcessIsSeenWaitedForAndTerminated) {
  const pid_t pid = start_child({"sleep", "100"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_is_alive(pid));
  EXPECT_EQ(process_image_path(pid), sleep_binary());
  EXPECT_EQ(process_user(pid), ::getuid());

  const auto start = Clock::now();
  EXPECT_FALSE(process_wait_exit(pid, 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);

  EXPECT_TRUE(process_terminate_and_wait(pid));
  // Ended but not yet reaped: no longer alive, and a wait returns at once.
  EXPECT_FALSE(process_is_alive(pid));
  EXPECT_TRUE(process_wait_exit(pid, 0s));
  // This waitpid still succeeds, which shows that terminating the child left its status for the
  // parent to collect.
  const int status = reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// A pidfd stays bound to its process: once that process is reaped, nothing is signalled through
// it, whatever now runs under the old pid.
TEST(Process, APinnedPidfdNeverReachesAnotherProcess) {
  const pid_t pid = start_child({"sleep", "100"});
  auto pinned = PidFd::open(pid);
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(pinned->pid(), pid);
  EXPECT_TRUE(process_is_alive(*pinned));
  EXPECT_EQ(process_image_path(*pinned), sleep_binary());
  EXPECT_EQ(process_user(*pinned), ::getuid());

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(process_wait_exit(*pinned, 30s));
  reap(pid);

  EXPECT_FALSE(pinned->pid());
  EXPECT_FALSE(process_is_alive(*pinned));
  EXPECT_FALSE(process_terminate_and_wait(*pinned));
  EXPECT_FALSE(process_image_path(*pinned));
  EXPECT_FALSE(process_user(*pinned));
}

TEST(Process, ARemovedExecutableKeepsItsDeletedMark) {
  test_support::TempDir dir;
  const std::string copy = dir.path() + "/sleepy";
  std::filesystem::copy_file(sleep_binary(), copy);
  const pid_t pid = start_child({copy, "100"});
  // The copy must be running before it is unlinked, or the exec would find no file.
  ASSERT_TRUE(test_support::wait_until([&] { return process_image_path(pid) == copy; }));
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  EXPECT_EQ(process_image_path(pid), copy + " (deleted)");
  EXPECT_TRUE(process_terminate_and_wait(pid));
  reap(pid);
}

TEST(Process, ExeNameIsProduct) {
  struct Case {
    std::string_view name;
    bool expected;
  };
  // The name has to begin with the product's name, whatever the case of its letters:
  // "PELLORA-terminal" passes, "xpellora" does not.
  const Case cases[] = {
      {"pellora", true},         {"pellora.exe", true}, {"Pellora", true},
      {"PELLORA-terminal", true}, {"pellor", false},     {"xpellora", false},
      {"", false},               {" pellora", false},   {"pellóra", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_name_is_product(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace pellora::platform
