// The keeper's copy of the executable: written once per build, started detached from its own
// folder, protected from pruning while a keeper runs from it; and files rewritten only on change.
//
// keeper_start copies the running executable, which here is this test binary; its main serves
// "--terminal-keeper", so the copy really is a keeper.

#include "keeper/host_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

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
  KillOnExit first_guard(*first, folders_.base());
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
  KillOnExit second_guard(*second, folders_.base());
  EXPECT_TRUE(same_file_untouched(written, stat_of(copy->path)));
  EXPECT_TRUE(wait_file_contains(folders_.log_path(), "the socket is held"));
  EXPECT_FALSE(fs::exists(folder / "pellora.partial"));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A copy that is not exactly this build (changed in place at the same size, a symbolic link, cut
// short) is written again before a keeper starts from it; the folders it lies in are private.
TEST_F(KeeperHostFiles, ACopyThatIsNotThisBuildIsRewrittenBeforeItStarts) {
  enum class Damage { SameSizeChange, Symlink, Truncated };
  const std::pair<const char*, Damage> cases[] = {
      {"changed in place at the same size", Damage::SameSizeChange},
      {"a symbolic link to the same bytes", Damage::Symlink},
      {"cut short", Damage::Truncated},
  };
  auto copy = keeper::host_copy_install();
  ASSERT_TRUE(copy) << copy.error();
  // Each case damages the copy that the start before it left (the first start writes it).
  auto first = keeper::keeper_start(false);
  ASSERT_TRUE(first) << first.error();
  pid_t running = *first;
  auto guard = std::make_unique<KillOnExit>(running, folders_.base());
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(wait_file_contains(folders_.log_path(), fmt::format("listening pid={} ", running)));
    ASSERT_TRUE(kill_and_wait(running, folders_.base()));
    ASSERT_EQ(read_file(copy->path), copy->contents);

    switch (damage) {
      case Damage::SameSizeChange: {
        // One byte in the middle, written in place: the size and the inode stay.
        const int fd = ::open(copy->path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const off_t middle = static_cast<off_t>(copy->contents.size() / 2);
        const char changed = static_cast<char>(copy->contents[static_cast<std::size_t>(middle)] ^ 0x5a);
        ASSERT_EQ(::pwrite(fd, &changed, 1, middle), 1);
        ::close(fd);
        break;
      }
      case Damage::Symlink: {
        const fs::path elsewhere = fs::path(folders_.base()) / "elsewhere";
        fs::copy_file(copy->path, elsewhere);
        fs::permissions(elsewhere, fs::perms::owner_all);
        ASSERT_TRUE(fs::remove(copy->path));
        fs::create_symlink(elsewhere, copy->path);
        break;
      }
      case Damage::Truncated:
        fs::resize_file(copy->path, copy->contents.size() / 2);
        break;
    }
    ASSERT_TRUE(fs::is_symlink(copy->path) || read_file(copy->path) != copy->contents);

    auto second = keeper::keeper_start(false);
    ASSERT_TRUE(second) << second.error();
    running = *second;
    guard = std::make_unique<KillOnExit>(running, folders_.base());
    EXPECT_TRUE(S_ISREG(mode_of(copy->path)));
    EXPECT_EQ(read_file(copy->path), copy->contents);
    ASSERT_TRUE(wait_file_contains(folders_.log_path(), fmt::format("listening pid={} ", *second)))
        << read_file(folders_.log_path());
    EXPECT_EQ(link_of(fmt::format("/proc/{}/exe", *second)), copy->path.string());
    std::error_code ec;
    fs::remove(fs::path(folders_.base()) / "elsewhere", ec);
  }
  ASSERT_TRUE(kill_and_wait(running, folders_.base()));
  EXPECT_EQ(mode_of(copy->path) & 07777, 0755u);
  for (const fs::path& dir : {fs::path(folders_.data()) / "pellora", copy->path.parent_path().parent_path(),
                              copy->path.parent_path()}) {
    EXPECT_EQ(mode_of(dir) & 07777, 0700u) << dir;
  }
  // Only the copy is in its folder: no temporary file was left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(copy->path.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pellora"});
}

// Starts at the same moment each write the copy through a temporary file of their own: every one
// succeeds and the copy is whole.
TEST_F(KeeperHostFiles, StartsAtOnceNeverWriteIntoEachOthersCopy) {
  constexpr int kStarts = 4;
  std::vector<Expected<pid_t>> results(kStarts, unexpected("not run"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kStarts) std::this_thread::yield();
      results[static_cast<std::size_t>(i)] = keeper::keeper_start(false);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::unique_ptr<KillOnExit>> guards;
  for (const auto& r : results) {
    if (r) guards.push_back(std::make_unique<KillOnExit>(*r, folders_.base()));
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  auto copy = keeper::host_copy_install();
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(read_file(copy->path), copy->contents);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(copy->path.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pellora"});
}

TEST_F(KeeperHostFiles, PruneKeepsTheCopyARunningKeeperHoldsAndRemovesIdleOnes) {
  auto pid = keeper::keeper_start(false);
  ASSERT_TRUE(pid) << pid.error();
  KillOnExit guard(*pid, folders_.base());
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
  ASSERT_TRUE(kill_and_wait(*pid, folders_.base()));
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
