/*
 * Checks where the link folder lies, how it is created, and when it is refused. Most cases point
 * the runtime folder at a temporary place, prepare a folder or parent there with a certain type,
 * owner or mode, and then call link_folder_ensure. Several repeat the attempt through
 * pipe_create_first_instance and link_connect_blocking, since claiming and connecting must stop at
 * the same refusal. Cases that change ownership need root and are passed over without it.
 */
#include "platform/link_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/first_instance.h"
#include "test_support.h"

namespace pellora::platform {
namespace {

using test_support::TempRuntimeDir;

// The effective uid, the same one the link names and the fallback folder carry.
std::string uid_text() { return std::to_string(::geteuid()); }

// Uses lstat, so a symbolic link reports itself and not its target. If the call fails, the test is
// marked as failed and the zeroed struct gives mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Creates the file or truncates it to one byte; the stream is closed when the statement ends.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(LinkNames, EachIsItsPrefixAndTheUid) {
  EXPECT_EQ(keeper_pipe_name(), "pellora-pty-" + uid_text());
  EXPECT_EQ(desktop_pipe_name(), "pellora-ui-" + uid_text());
  EXPECT_EQ(control_pipe_name(), "pellora-ctl-" + uid_text());
  EXPECT_EQ(handoff_pipe_name(), "pellora-handoff-" + uid_text());
}

TEST(LinkFolder, PathFollowsAnAbsoluteRuntimeDirElseTmp) {
  TempRuntimeDir guard;  // restores XDG_RUNTIME_DIR afterwards
  const std::string tmp_folder = "/tmp/pellora-" + uid_text();
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // A trailing slash must not be doubled, and a relative or empty value counts as unset. With uid
  // 1000, "relative/dir" gives /tmp/pellora-1000.
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/pellora"},
      {"/run/user/1000/", "/run/user/1000/pellora"},
      {"relative/dir", tmp_folder},
      {"", tmp_folder},
      {nullptr, tmp_folder},
  };
  for (const auto& c : cases) {
    // setenv needs a real string, so the unset case has to go through unsetenv.
    if (c.value != nullptr) {
      ::setenv("XDG_RUNTIME_DIR", c.value, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(link_folder_path(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(LinkFolder, IsCreatedPrivateAndReused) {
  TempRuntimeDir runtime;
  auto first = link_folder_ensure();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, runtime.link_folder());
  EXPECT_TRUE(S_ISDIR(mode_of(*first)));
  EXPECT_EQ(mode_of(*first) & 07777, 0700U);
  // The second call finds the folder already there and must accept it, not fail because it exists.
  auto second = link_folder_ensure();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
}

TEST(LinkFolder, RuntimeDirMustExist) {
  TempRuntimeDir runtime;
  // Only the last step, "pellora", may be created; a missing runtime folder is an error and is not
  // made on the way.
  runtime.set_runtime_dir(runtime.path() + "/missing");
  auto folder = link_folder_ensure();
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("could not create the local link folder " + runtime.path() +
                                "/missing/pellora"),
            std::string::npos)
      << folder.error();
}

TEST(LinkFolder, ReadableByOthersIsTightenedToPrivate) {
  TempRuntimeDir runtime;
  ASSERT_EQ(::mkdir(runtime.link_folder().c_str(), 0700), 0);
  // chmod sets the mode exactly, whereas the mode given to mkdir is cut by the umask. With 0755
  // others could read but not change anything inside, so tightening is enough; the modes with
  // foreign write access are refused in the next test.
  ASSERT_EQ(::chmod(runtime.link_folder().c_str(), 0755), 0);
  boost::asio::io_context io;
  // Goes through the claim instead of link_folder_ensure, which shows that claiming a name also
  // tightens the folder.
  auto outcome = pipe_create_first_instance(io, control_pipe_name());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<FirstInstanceClaim>(*outcome));
  EXPECT_EQ(mode_of(runtime.link_folder()) & 07777, 0700U);
}

// Each way a folder can fail to be private. The folder (or, for a symbolic link, its target)
// holds a socket-like file and a lock file under the link's name; a refusal must leave both.
TEST(LinkFolder, ForeignFoldersAreRefusedAndLeftUntouched) {
  enum class Setup { Symlink, OtherOwner, GroupWritable, WorldWritable, NotAFolder };
  struct Case {
    Setup setup;
    std::string reason;
    // Giving a folder to another uid takes root.
    bool needs_root;
  };
  const Case cases[] = {
      {Setup::Symlink, "it is a symbolic link", false},
      {Setup::OtherOwner, "it belongs to uid 65534", true},
      {Setup::GroupWritable, "its mode is 0770", false},
      {Setup::WorldWritable, "its mode is 0777", false},
      {Setup::NotAFolder, "it is not a folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.reason << "\n";
      // Moves on to the next case; GTEST_SKIP would return from the test and drop the remaining
      // ones.
      continue;
    }
    TempRuntimeDir runtime;
    const std::string folder = runtime.link_folder();
    const std::string name = control_pipe_name();
    // Where the two witness files go: the folder itself, the link's target for Symlink, or nowhere
    // (empty) when the path is a plain file.
    std::string contents_dir = folder;
    switch (c.setup) {
      case Setup::Symlink:
        contents_dir = runtime.path() + "/elsewhere";
        ASSERT_EQ(::mkdir(contents_dir.c_str(), 0700), 0);
        // The target is a private folder of our own, so the link itself is the sole ground for
        // refusal.
        ASSERT_EQ(::symlink(contents_dir.c_str(), folder.c_str()), 0);
        break;
      case Setup::OtherOwner:
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        break;
      case Setup::GroupWritable:
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // Set by chmod because a usual umask of 022 would turn mkdir's 0770 into 0750, which is
        // not group-writable.
        ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
        break;
      case Setup::WorldWritable:
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        break;
      case Setup::NotAFolder:
        touch(folder);
        contents_dir.clear();
        break;
    }
    if (!contents_dir.empty()) {
      touch(contents_dir + "/" + name);
      touch(contents_dir + "/" + name + ".lock");
    }

    // One text serves all three calls below, so the claim and the connect must pass on the
    // folder's error unchanged.
    const std::string expected =
        fmt::format("the local link folder {} is not private ({})", folder, c.reason);
    auto folder_result = link_folder_ensure();
    ASSERT_FALSE(folder_result);
    EXPECT_EQ(folder_result.error(), expected);

    boost::asio::io_context io;
    auto outcome = pipe_create_first_instance(io, name);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), expected);
    auto connected = link_connect_blocking(io, name);
    ASSERT_FALSE(connected);
    // A refused folder must not look like an absent server, or a caller could take it as leave to
    // start one.
    EXPECT_FALSE(connected.error().not_running);
    EXPECT_EQ(connected.error().message, expected);

    if (!contents_dir.empty()) {
      // These would be gone or replaced if a refused claim had still cleared a stale socket or
      // opened its lock.
      EXPECT_TRUE(std::filesystem::is_regular_file(contents_dir + "/" + name));
      EXPECT_TRUE(std::filesystem::is_regular_file(contents_dir + "/" + name + ".lock"));
    }
    if (c.setup == Setup::Symlink) {
      EXPECT_TRUE(std::filesystem::is_symlink(folder));
    } else if (c.setup != Setup::NotAFolder) {
      // A refusal must not repair the mode either: 0770 and 0777 stay as they were, and the folder
      // of the other owner keeps its 0700.
      EXPECT_EQ(mode_of(folder) & 07777, c.setup == Setup::GroupWritable   ? 0770U
                                         : c.setup == Setup::WorldWritable ? 0777U
                                                                           : 0700U);
    }
  }
}

// A parent that another user could change: writable by others without the sticky bit, or owned by
// another user. /tmp itself is writable by all but sticky, and the link folder below it stays
// usable. A refused parent leaves the link folder uncreated.
TEST(LinkFolder, ParentsThatOthersCanChangeAreRefused) {
  struct Case {
    std::string name;
    mode_t mode;
    bool foreign_owner;
    std::string reason;  // empty: accepted
  };
  // The sticky bit is what separates 0777 from 01777: with it, users cannot rename or remove
  // entries that belong to others, so the path below stays put. Mode 0755 gives others no write
  // access at all.
  const Case cases[] = {
      {"writable by all", 0777, false, "can be written by others and is not sticky (mode 0777)"},
      {"writable by the group", 0770, false, "can be written by others and is not sticky (mode 0770)"},
      {"writable by all, sticky", 01777, false, ""},
      {"readable by all", 0755, false, ""},
      {"owned by uid 65534", 0755, true, "belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    TempRuntimeDir runtime;
    // The runtime folder itself, and a folder below it, so that the refusal is found above the
    // immediate parent too.
    const std::string shared = runtime.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // "mine" is private and ours, so a check of the immediate parent alone would find nothing
    // wrong.
    ASSERT_EQ(::mkdir((shared + "/mine").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    }
    // The link folder now has two parents to check, "mine" and "shared", and the fault lies in the
    // upper one.
    runtime.set_runtime_dir(shared + "/mine");
    const std::string folder = shared + "/mine/pellora";

    auto result = link_folder_ensure();
    if (c.reason.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(mode_of(folder) & 07777, 0700U);
      continue;
    }
    ASSERT_FALSE(result);
    // The message names the offending parent, `shared`, and not the immediate one.
    EXPECT_EQ(result.error(), fmt::format("the local link folder {} is not private (its parent {} {})", folder,
                                          shared, c.reason));
    // Shows that the parents are checked before the folder is created.
    EXPECT_FALSE(std::filesystem::exists(folder));
    boost::asio::io_context io;
    auto outcome = pipe_create_first_instance(io, control_pipe_name());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), result.error());
  }
}

// The socket path is the runtime folder + "/pellora/" + the name: 107 bytes still bind, 108 do
// not, and the over-long case fails before anything is created.
TEST(LinkFolder, SocketPathMustFitAUnixAddress) {
  const std::string name = control_pipe_name();
  // The part of the path that is the same in each case. For uid 0 it is 9 + 13 = 22 bytes.
  const std::size_t fixed = std::string("/pellora/").size() + name.size();
  // The longest length that fits, one byte more, and one well beyond. On Linux a Unix address
  // holds 108 bytes including the closing null, which leaves 107 for the path.
  for (std::size_t total : {kMaxSocketPathBytes, kMaxSocketPathBytes + 1, std::size_t{125}}) {
    SCOPED_TRACE(total);
    TempRuntimeDir runtime;
    // The final 1 is the slash before the padding. With a 20-byte runtime path and uid 0, a total
    // of 107 gives 107 - 22 - 20 - 1 = 64 letters. The arithmetic is unsigned, so a runtime path
    // too long for the total would wrap to a huge pad.
    const std::size_t pad = total - fixed - runtime.path().size() - 1;
    const std::string dir = runtime.path() + "/" + std::string(pad, 'a');
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    runtime.set_runtime_dir(dir);
    const std::string socket_path = dir + "/pellora/" + name;
    // Guards the padding sum, since a wrong length would test the wrong side of the limit.
    ASSERT_EQ(socket_path.size(), total);

    boost::asio::io_context io;
    auto outcome = pipe_create_first_instance(io, name);
    if (total <= kMaxSocketPathBytes) {
      ASSERT_TRUE(outcome) << outcome.error();
      ASSERT_TRUE(std::holds_alternative<FirstInstanceClaim>(*outcome));
      EXPECT_EQ(std::get<FirstInstanceClaim>(*outcome).path(), socket_path);
      // Connecting proves that a path of exactly 107 bytes was bound whole and not cut short.
      auto connected = link_connect_blocking(io, name);
      EXPECT_TRUE(connected) << connected.error().message;
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(),
                fmt::format("the local link path {} is too long for a Unix socket ({} bytes, at "
                            "most 107)",
                            socket_path, total));
      EXPECT_FALSE(std::filesystem::exists(dir + "/pellora"));
      auto connected = link_connect_blocking(io, name);
      ASSERT_FALSE(connected);
      // An unusable path is a different failure from a server that is not running.
      EXPECT_FALSE(connected.error().not_running);
    }
  }
}

TEST(LinkFolder, NamesThatAreNotPlainFileNamesAreRefused) {
  TempRuntimeDir runtime;
  // An empty name or a dot would name the folder itself, and ".." or a slash would lead to another
  // folder: "../pellora-ctl-0" would land beside the link folder, not in it.
  for (const char* name : {"", ".", "..", "a/b", "../pellora-ctl-0"}) {
    auto path = link_socket_path(name);
    EXPECT_FALSE(path) << name;
  }
  // The same name without the "../" is accepted, so the refusal above is due to the path part.
  auto path = link_socket_path("pellora-ctl-0");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, runtime.link_folder() + "/pellora-ctl-0");
}

}  // namespace
}  // namespace pellora::platform
