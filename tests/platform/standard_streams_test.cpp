// A program started with some of its standard streams closed: each closed one is /dev/null
// afterwards, the open ones are left as they are, and the next descriptor it opens is above 2.

#include "platform/standard_streams.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

struct Case {
  const char* name;
  std::array<bool, 3> closed;
};

std::string target_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Runs in a forked child: 0 when everything holds, else the number of the first check that failed.
int child_checks(const Case& c) {
  // Every stream left open is put on a pipe, so a filled one is told apart from an untouched one
  // (the pipe is made while 0 to 2 are still open, so its ends are above them).
  int p[2];
  if (::pipe(p) != 0) return 100;
  for (int fd = 0; fd < 3; ++fd) {
    if (c.closed[static_cast<std::size_t>(fd)]) {
      ::close(fd);
    } else if (::dup2(fd == 0 ? p[0] : p[1], fd) < 0) {
      return 101;
    }
  }
  ::close(p[0]);
  ::close(p[1]);
  const MissingStreams missing = standard_streams_fill();
  const std::array<bool, 3> said{missing.input, missing.output, missing.error};
  for (int fd = 0; fd < 3; ++fd) {
    const auto i = static_cast<std::size_t>(fd);
    if (said[i] != c.closed[i]) return 1 + fd;
    const std::string target = target_of(fd);
    if (c.closed[i] ? target != "/dev/null" : target.rfind("pipe:", 0) != 0) return 4 + fd;
  }
  const int next = ::eventfd(0, EFD_CLOEXEC);
  if (next < 3) return 7;
  // Standard input reads the end at once where it was closed.
  if (c.closed[0]) {
    char byte;
    if (::read(0, &byte, 1) != 0) return 8;
  }
  return 0;
}

class StandardStreams : public ::testing::TestWithParam<Case> {};

TEST_P(StandardStreams, ClosedOnesBecomeDevNullAndOpenOnesStay) {
  const Case c = GetParam();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(child_checks(c));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed for " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, StandardStreams,
                         ::testing::Values(Case{"none", {false, false, false}},
                                           Case{"input", {true, false, false}},
                                           Case{"error", {false, false, true}},
                                           Case{"input_and_output", {true, true, false}},
                                           Case{"all", {true, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::platform
