// The keeper's copy of the executable: written once per build, started detached from its own
// folder, protected from pruning while a keeper runs from it; and files rewritten only on change.
//
// keeper_start copies the running executable, which here is this test binary; its main serves
// "--terminal-keeper", so the copy really is a keeper.

#include "keeper/host_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace pellora::keeper_test {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

bool same_file_untouched(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

class KeeperHostFiles : public ::testing::Test {
 protected:
  UserFolders folders_;
  ProcessEnvOverride env_{folders_};
};

TEST_F(KeeperHostFiles, KeeperStartWritesTheCopyOnceAndRunsTheKeeperDetachedFromIt) {
  auto first = keeper::keeper_start(false);
  ASSERT_TRUE(first) << first.error();
  KillOnExit first_guard(*first);
  ASSERT_TRUE(wait_file_contains(folders_.log_path(), fmt::format("listening pid={} ", *first)))
      << read_file(folders_.log_path());
  // The copy really serves the socket. Attached at once: a keeper with neither sessions nor a client
  // ends after a while, and this one is looked at below.
  Client client(folders_.socket_path());
  auto welcome = client.hello(own_pid());
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(std::holds_alternative<wire::Control::Welcome>(welcome->msg));
  EXPECT_EQ(std::get<wire::Control::Welcome>(welcome->msg).host_pid,
            static_cast<std::uint32_t>(*first));
  auto copy = keeper::host_copy_install();
  ASSERT_TRUE(copy) << copy.error();
  const fs::path folder = copy->path.parent_path();
  EXPECT_EQ(folder.parent_path(), fs::path(folders_.data()) / "pellora" / "host");
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(folder.filename().string(), keeper::content_hash12(read_file("/proc/self/exe")));
  EXPECT_EQ(copy->path.filename(), "pellora");
  const struct stat written = stat_of(copy->path);
  ASSERT_NE(written.st_ino, 0u);
  EXPECT_EQ(written.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(copy->path), copy->contents);
  EXPECT_EQ(std::get<wire::Control::Welcome>(welcome->msg).host_exe, copy->path.string());

  EXPECT_EQ(link_of(fmt::format("/proc/{}/exe", *first)), copy->path.string());
  EXPECT_EQ(::getsid(*first), *first);
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/{}", *first, fd)), "/dev/null") << "fd " << fd;
  }
  EXPECT_EQ(link_of(fmt::format("/proc/{}/cwd", *first)), folder.string());
  const std::string environ_text = read_file(fmt::format("/proc/{}/environ", *first));
  EXPECT_NE(environ_text.find(std::string("\0PELLORA_CRASH_REPORTS=0\0", 25)), std::string::npos);
  EXPECT_EQ(environ_text.find("PELLORA_CRASH_REPORTS=1"), std::string::npos);

  // A second start uses the copy as it is; its keeper finds the socket held and leaves.
  auto second = keeper::keeper_start(false);
  ASSERT_TRUE(second) << second.error();
  KillOnExit second_guard(*second);
  EXPECT_TRUE(same_file_untouched(written, stat_of(copy->path)));
  EXPECT_TRUE(wait_file_contains(folders_.log_path(), "the socket is held"));
  EXPECT_FALSE(fs::exists(folder / "pellora.partial"));
}

TEST_F(KeeperHostFiles, PruneKeepsTheCopyARunningKeeperHoldsAndRemovesIdleOnes) {
  auto pid = keeper::keeper_start(false);
  ASSERT_TRUE(pid) << pid.error();
  KillOnExit guard(*pid);
  ASSERT_TRUE(wait_file_contains(folders_.log_path(), fmt::format("listening pid={} ", *pid)));
  // Attached: a keeper with neither sessions nor a client ends after a while, and this one must run.
  Client client(folders_.socket_path());
  ASSERT_TRUE(client.hello(own_pid()));
  auto copy = keeper::host_copy_install();
  ASSERT_TRUE(copy);
  const fs::path in_use = copy->path.parent_path();
  const fs::path idle = in_use.parent_path() / "000000000000";
  ASSERT_TRUE(keeper::host_files_write_if_changed(idle / "pellora", "an older build"));

  keeper::host_files_prune_stale(std::nullopt);
  EXPECT_TRUE(fs::exists(copy->path));
  EXPECT_FALSE(fs::exists(idle));
  const std::string log = read_file(folders_.log_path());
  EXPECT_NE(log.find(fmt::format("kept {} for now: in use", in_use.string())), std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("removed {}", idle.string())), std::string::npos) << log;
  EXPECT_EQ(link_of(fmt::format("/proc/{}/exe", *pid)), copy->path.string());

  // Once its keeper has ended the copy is idle too.
  ASSERT_TRUE(kill_and_wait(*pid));
  keeper::host_files_prune_stale(std::nullopt);
  EXPECT_FALSE(fs::exists(in_use));
  EXPECT_NE(read_file(folders_.log_path()).find(fmt::format("removed {}", in_use.string())),
            std::string::npos);
}

TEST_F(KeeperHostFiles, WriteIfChangedRewritesOnlyChangedBytes) {
  const fs::path path = fs::path(folders_.data()) / "a" / "b" / "file.txt";
  ASSERT_TRUE(keeper::host_files_write_if_changed(path, "one"));
  const struct stat first = stat_of(path);
  ASSERT_NE(first.st_ino, 0u);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(keeper::host_files_write_if_changed(path, "one"));
  EXPECT_TRUE(same_file_untouched(first, stat_of(path)));
  ASSERT_TRUE(keeper::host_files_write_if_changed(path, "two"));
  EXPECT_EQ(read_file(path), "two");
  EXPECT_FALSE(same_file_untouched(first, stat_of(path)));
  // Nothing but the file is left in its folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace pellora::keeper_test
