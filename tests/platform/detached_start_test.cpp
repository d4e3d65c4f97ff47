#include "platform/detached_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pellora::platform {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::wait_until;

std::string proc_path(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The process state letter from /proc/<pid>/stat; empty once the pid is gone.
std::string state_of(pid_t pid) {
  std::string stat = read_file(proc_path(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  return stat.substr(close + 2, 1);
}

// Waits until `path` holds a last line "done" and returns the lines before it.
std::vector<std::string> report_lines(const std::string& path) {
  std::vector<std::string> lines;
  wait_until([&] {
    lines.clear();
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return !lines.empty() && lines.back() == "done";
  });
  if (!lines.empty() && lines.back() == "done") lines.pop_back();
  return lines;
}

// The child is looked at from outside while it runs: its session, its descriptors, and after it
// ends, that it was reaped.
TEST(DetachedStart, RunsInItsOwnSessionOnDevNullAndLeavesNoZombie) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaky = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto pid = spawn_detached({"sleep", "1"});
  ::close(leaky);
  ASSERT_TRUE(pid) << pid.error();

  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_NE(::getsid(0), *pid);
  // The dynamic loader holds libraries open for a moment after the exec; a leaked descriptor
  // would stay for good.
  auto listing = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc_path(*pid) + "/fd", ec)) {
      out.push_back(entry.path().filename().string() + " " +
                    std::filesystem::read_symlink(entry.path(), ec).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  EXPECT_TRUE(wait_until([&] { return listing() == expected; }, std::chrono::milliseconds(800)))
      << ::testing::PrintToString(listing());

  // Once it ends it is reaped: the pid disappears rather than lingering as a zombie.
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(proc_path(*pid)); },
                         std::chrono::seconds(10)))
      << "state " << state_of(*pid);
}

TEST(DetachedStart, GivenEnvironmentAndFolder) {
  TempDir dir;
  TempDir work;
  const std::string report = dir.path() + "/report";
  // "sh" is found on the given environment's PATH, not ours.
  auto pid = spawn_detached(
      {"sh", "-c", "{ echo \"$PELLORA_PROBE\"; echo \"${HOME-unset}\"; pwd; echo done; } > \"$1\"",
       "sh", report},
      std::vector<std::string>{"PATH=/usr/bin:/bin", "PELLORA_PROBE=given"}, work.path());
  ASSERT_TRUE(pid) << pid.error();
  auto lines = report_lines(report);
  ASSERT_EQ(lines.size(), 3U) << read_file(report);
  EXPECT_EQ(lines[0], "given");
  EXPECT_EQ(lines[1], "unset");
  EXPECT_EQ(lines[2], work.path());
}

TEST(DetachedStart, FailuresAreReportedAtOnce) {
  TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> env;
    std::optional<std::string> cwd;
    std::string expected;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, "no program was given to start"},
      {{"/nonexistent/pellora-probe"}, std::nullopt, std::nullopt,
       "could not start /nonexistent/pellora-probe: No such file or directory"},
      {{"pellora-no-such-program"}, std::nullopt, std::nullopt,
       "could not start pellora-no-such-program: No such file or directory"},
      {{"pellora-no-such-program"}, std::vector<std::string>{"PATH=/usr/bin:/bin"}, std::nullopt,
       "could not start pellora-no-such-program: it was not found on PATH (/usr/bin:/bin)"},
      {{"sh", "-c", "true"}, std::vector<std::string>{"PATH=" + dir.path()}, std::nullopt,
       "could not start sh: it was not found on PATH (" + dir.path() + ")"},
      {{"/bin/true"}, std::nullopt, dir.path() + "/missing",
       "could not start /bin/true: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto pid = spawn_detached(c.argv, c.env, c.cwd);
    ASSERT_FALSE(pid) << c.expected;
    EXPECT_EQ(pid.error(), c.expected);
  }
}

}  // namespace
}  // namespace pellora::platform
