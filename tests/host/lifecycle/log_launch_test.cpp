// The host's log file (rotation at 5 MiB, the start line) and the two launchers (the desktop app at
// most once in 10 s on a fake clock; a background host with its arguments).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/lifecycle/host_launch.h"
#include "host/lifecycle/host_log.h"
#include "host_fixture.h"
#include "scoped_env.h"

namespace pellora::host_main_test {
namespace {

namespace fs = std::filesystem;
using keeper_test::read_file;

// Truncates first, so a second call on the same path replaces the contents; the rotation check
// below relies on this to grow its log by one byte.
void write_bytes(const fs::path& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, fill);
}

// A missing or unreadable file counts as 0 bytes, so a failed expectation reports a size instead
// of an exception ending the test.
std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(HeadlessLog, RotatesAtFiveMebibytesOnOpen) {
  HostFolders folders;
  struct Row {
    std::uint64_t size;
    bool rotated;
  };
  // 0x500000 is 5 * 1024 * 1024 = 5242880 bytes, and a log of exactly that size already rotates;
  // one byte less (0x4FFFFF) does not. Size 0 stands for a log that does not exist yet.
  for (const Row row : {Row{0x500000, true}, Row{0x4FFFFF, false}, Row{0, false}}) {
    const fs::path log = fs::path(folders.state()) / fmt::format("rotate-{}.log", row.size);
    const fs::path old = fs::path(log.string() + ".1");
    // Each row starts with a 10-byte .1 file: rotation has to overwrite it, and an open without
    // rotation has to leave it alone.
    write_bytes(old, 10, 'o');
    if (row.size > 0) write_bytes(log, row.size, 'a');
    auto fd = state::open_log_rotating(log);
    ASSERT_TRUE(fd) << row.size;
    ASSERT_EQ(::write(fd->get(), "new\n", 4), 4);
    if (row.rotated) {
      EXPECT_EQ(size_of(old), row.size) << "the full log replaces the older .1";
      EXPECT_EQ(read_file(log.string()), "new\n");
    } else {
      EXPECT_EQ(size_of(old), 10u) << row.size;
      // The size is judged at the open and not at the write: 5242879 + 4 = 5242883 bytes ends up
      // past the limit, still in the same file.
      EXPECT_EQ(size_of(log), row.size + 4) << "appended to the log as it was";
    }
  }
}

TEST(HeadlessLog, NewFileIsPrivateAndLinksAreRefused) {
  HostFolders folders;
  const fs::path log = fs::path(folders.state()) / "headless.log";
  ASSERT_TRUE(state::open_log_rotating(log));
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path target = fs::path(folders.state()) / "elsewhere";
  // The target is large enough to rotate, so an open that followed the link would show up as a
  // changed target or as a new .1 file.
  write_bytes(target, 0x500000, 'x');
  const fs::path link = fs::path(folders.state()) / "linked.log";
  fs::create_symlink(target, link);
  EXPECT_FALSE(state::open_log_rotating(link));
  EXPECT_EQ(size_of(target), 0x500000u) << "a link is neither rotated nor followed";
  EXPECT_FALSE(fs::exists(link.string() + ".1"));
}

TEST(HeadlessLog, RotationCheckMovesStandardErrorToTheNewFile) {
  HostFolders folders;
  const fs::path log = fs::path(folders.state()) / "headless.log";
  write_bytes(log, 0x4FFFFF, 'a');
  EXPECT_FALSE(state::headless_log_rotate_if_due(log));

  write_bytes(log, 0x500000, 'a');
  // Text still buffered in stdio would otherwise be flushed after the descriptors move and land in
  // the new log, which must hold only "after".
  std::fflush(stdout);
  std::fflush(stderr);
  // The rotation changes descriptors of the whole test process. Copies are kept so the runner's
  // own output can be put back.
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  auto fd = state::headless_log_rotate_if_due(log);
  // The result is only noted here. A failing ASSERT returns from the test at once, so it has to
  // wait until both descriptors are restored.
  const bool rotated = fd.has_value();
  // Written to descriptor 2 and not to the returned one, to prove that standard error itself now
  // leads to the new file.
  if (rotated) (void)::write(STDERR_FILENO, "after\n", 6);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(read_file(log.string()), "after\n");
  EXPECT_EQ(size_of(log.string() + ".1"), 0x500000u);
}

TEST(HeadlessLog, StartLineNamesTheProcessAndItsFolders) {
  HostFolders folders;
  EnvOverride env(folders);
  const std::string line = state::headless_start_message(
      folders.app_data(), {"/opt/pellora/pellora", "--host", std::string("bad\xff", 4)});
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(line.rfind(fmt::format("headless host started pid={} session=", ::getpid()), 0), 0u) << line;
  EXPECT_NE(line.find(fmt::format(" sid={} integrity=? LOCALAPPDATA={} USERPROFILE={} app_data_dir={} ",
                                  ::geteuid(), folders.data(), folders.home(), folders.app_data())),
            std::string::npos)
      << line;
  // The lone byte FF is not valid UTF-8, so it appears as the replacement character U+FFFD,
  // encoded EF BF BD.
  EXPECT_NE(line.find("args=[\"/opt/pellora/pellora\", \"--host\", \"bad\xEF\xBF\xBD\"]"),
            std::string::npos)
      << line;
}

// A desktop app that notes each start, one line per start.
std::string write_recording_app(const HostFolders& folders) {
  const std::string script = folders.base() + "/app.sh";
  // Starts are appended, so two scripts running at once both keep their line. Without arguments
  // the line is "start " with a trailing space, which the tests match exactly. The folder is
  // unquoted in the script, so its path must hold no spaces or shell characters.
  std::ofstream(script) << "#!/bin/sh\necho \"start $*\" >> " << folders.base() << "/app-starts\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(DesktopClientLauncher, AtMostOnceInTenSecondsEvenAfterAFailure) {
  HostFolders folders;
  EnvOverride env(folders);
  test_support::ScopedEnv display("DISPLAY", std::string(":0"));
  const std::string app = write_recording_app(folders);
  const std::string starts = folders.base() + "/app-starts";
  // The launcher reads this variable through the reference, so adding to it moves the launcher's
  // clock without any waiting.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  state::DesktopClientLauncher launcher([&now] { return now; });

  {
    // The failed start happens at fake time 0 s and opens the ten-second wait.
    test_support::ScopedEnv exe(state::kEnvAppExe, folders.base() + "/missing-app");
    EXPECT_FALSE(launcher.launch(std::nullopt));
  }
  EXPECT_TRUE(keeper_test::wait_file_contains(folders.log_path(), "could not start the desktop client: "));
  test_support::ScopedEnv exe(state::kEnvAppExe, app);
  // Refused at 9.999 s, allowed at exactly 10 s. The refused call does not restart the wait, or
  // the next one would fail too.
  now += 9999ms;
  EXPECT_FALSE(launcher.launch(std::nullopt)) << "the failed start counts";
  now += 1ms;
  auto first = launcher.launch(std::string("s-1"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(keeper_test::wait_file_contains(folders.log_path(),
                                              fmt::format("started the desktop client pid={}", *first)));
  // The same again from the start at 10 s: refused at 15 s, allowed at 20 s.
  now += 5s;
  EXPECT_FALSE(launcher.launch(std::nullopt));
  now += 5s;
  EXPECT_TRUE(launcher.launch(std::nullopt));
  // Two starts, in whichever order the two scripts ran.
  const auto deadline = keeper_test::Clock::now() + 5s;
  // The scripts are separate processes that may still be running, so this waits in real time; the
  // fake clock stands still here.
  while (count_of(read_file(starts), "\n") < 2 && keeper_test::Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string text = read_file(starts);
  EXPECT_EQ(count_of(text, "\n"), 2u) << text;
  EXPECT_EQ(count_of(text, "start --focus-session s-1\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "start \n"), 1u) << text;
}

TEST(DesktopClientLauncher, NoDisplayNoApp) {
  HostFolders folders;
  EnvOverride env(folders);
  test_support::ScopedEnv display("DISPLAY", std::nullopt);
  test_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  test_support::ScopedEnv exe(state::kEnvAppExe, write_recording_app(folders));
  state::DesktopClientLauncher launcher;
  EXPECT_FALSE(launcher.launch(std::nullopt));
  // A Wayland display alone is enough. This launcher runs on its default clock, so a counted first
  // attempt would block the second for ten seconds.
  test_support::ScopedEnv wayland_on("WAYLAND_DISPLAY", std::string("wayland-0"));
  EXPECT_TRUE(launcher.launch(std::nullopt)) << "the skipped start did not count";
  EXPECT_TRUE(keeper_test::wait_file_contains(folders.base() + "/app-starts", "start \n"));
}

TEST(HostLauncher, StartsThisProgramAsAHostInTheCleanEnvironment) {
  HostFolders folders;
  EnvOverride env(folders);
  // No session bus (the private runtime folder holds none): the clean environment is the one made
  // from the user's passwd entry, which is always there, so the host is started in it.
  test_support::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto pid = state::launch_host_process(true);
  ASSERT_TRUE(pid) << pid.error();
  const std::string recorded = folders.app_data() + "/host-args";
  ASSERT_TRUE(keeper_test::wait_file_contains(recorded, "--host\n", 30s));
  // The true passed above becomes "--replace", ahead of "--host". The started program is this test
  // binary, and the arguments it received are compared whole, so an extra or reordered one fails.
  EXPECT_EQ(read_file(recorded), "--replace\n--host\n--environment-cleaned\n");
  EXPECT_TRUE(keeper_test::wait_file_contains(
      folders.log_path(), fmt::format("started the host pid={} from {} (replace: true)", *pid,
                                      keeper_test::self_exe())));
}

}  // namespace
}  // namespace pellora::host_main_test
