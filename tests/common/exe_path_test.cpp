// The program's own path is the one it was started as, for the whole life of the process: an update
// renames the running file to ".old" and puts the new build where it was, and a relaunch of "this
// program" (a host, the desktop app) must start the new build, not the old one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A copy of the probe in a folder of its own, running with a pipe each way.
class Probe {
 public:
  explicit Probe(const fs::path& exe) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Probe() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  bool running() const { return pid_ > 0; }
  bool ask() { return ::write(to_, "\n", 1) == 1; }
  // One report: the program's path and where /proc/self/exe pointed.
  std::optional<std::pair<std::string, std::string>> report() {
    std::string line;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    const auto tab = line.find('\t');
    if (c != '\n' || tab == std::string::npos) return std::nullopt;
    return std::make_pair(line.substr(0, tab), line.substr(tab + 1));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

TEST(CurrentExePath, StaysThePathStartedFromWhenTheRunningFileIsRenamed) {
  char pattern[] = "/tmp/pellora-exe-path-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path exe = folder / "pellora";
  const fs::path old = folder / "pellora.old";
  fs::copy_file(EXE_PATH_PROBE, exe);
  {
    Probe probe(exe);
    ASSERT_TRUE(probe.running());
    auto start = probe.report();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->first, exe.string());
    EXPECT_EQ(start->second, exe.string());

    // The update: the running file becomes ".old", the new build takes its place.
    fs::rename(exe, old);
    fs::copy_file(EXE_PATH_PROBE, exe);
    ASSERT_TRUE(probe.ask());
    auto after = probe.report();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->second, old.string()) << "the running file was not renamed";
    EXPECT_EQ(after->first, exe.string());

    // The new build is gone too (an update rolled back): still the path started from.
    fs::remove(exe);
    ASSERT_TRUE(probe.ask());
    auto gone = probe.report();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->first, exe.string());
  }
  fs::remove_all(folder);
}

}  // namespace
