// What a real `pellora --host` with its keeper and a shell session leaves on disk is this user's
// alone, whatever the umask: every folder 0700, every file and socket 0600, and the keeper's copy of
// the program executable only inside its private folder.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>

#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

namespace fs = std::filesystem;

// Restores the umask of this process when dropped.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

// "<mode> <type> <path>" for everything below `root` (itself included), as `find -printf '%m %y %p'`.
std::map<std::string, std::pair<mode_t, char>> modes_below(const fs::path& root) {
  std::map<std::string, std::pair<mode_t, char>> out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;  // gone meanwhile
    char type = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISSOCK(st.st_mode) ? 's' : S_ISLNK(st.st_mode) ? 'l' : '?';
    out[p.string()] = {st.st_mode & 07777, type};
  };
  add(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    add(it->path());
  }
  return out;
}

TEST_F(UiHostTest, EverythingAHostAndItsKeeperMakeIsPrivate) {
  {
    // A umask that lets the group write, as on systems with a group per user.
    UmaskScope loose(002);
    start_host();
  }
  AppProcess& app = link_app_shown("launch");
  ASSERT_FALSE(answering_session(app, "files").id.empty());

  const fs::path copy_dir = folders_.copy_dir();
  std::size_t copies = 0;
  std::size_t files = 0;
  std::string listing;
  for (const std::string& root :
       {folders_.run(), folders_.data(), folders_.state(), folders_.config(), folders_.app_data()}) {
    for (const auto& [path, entry] : modes_below(root)) {
      const auto [mode, type] = entry;
      listing += fmt::format("{:o} {} {}\n", mode, type, path);
      const bool copy = type == 'f' && fs::path(path).filename() == "pellora" &&
                        fs::path(path).parent_path().parent_path() == copy_dir;
      if (copy) {
        ++copies;
        EXPECT_TRUE(mode == 0755 || mode == 0700) << path;
      } else if (type == 'd') {
        EXPECT_EQ(mode, 0700u) << path;
      } else if (type == 'f' || type == 's') {
        ++files;
        EXPECT_EQ(mode, 0600u) << path;
      } else {
        ADD_FAILURE() << "unexpected " << type << " " << path;
      }
    }
  }
  EXPECT_EQ(copies, 1u) << listing;
  // The state file, the key, the logs, the sockets and the shell hooks at least.
  EXPECT_GE(files, 8u) << listing;
  for (const std::string& made : {folders_.state_file(), folders_.headless_log(),
                                  folders_.data() + "/pellora/shell-hooks/bashrc"}) {
    EXPECT_TRUE(fs::exists(made)) << made << "\n" << listing;
  }
  std::cout << listing;
}

}  // namespace
}  // namespace pellora::ui_test
