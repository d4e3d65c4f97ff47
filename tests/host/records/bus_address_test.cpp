// The user's session bus has one rule, whoever asks: the host's own reads (the system theme) from
// this process's environment, and the clean environment from a given block. Neither ever takes an
// address that would autolaunch a bus.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clean_environment.h"
#include "host/records/host_helpers.h"
#include "scoped_env.h"

namespace pellora::host {
namespace {

// A folder with a listening "bus" socket, and one with nothing in it.
class RuntimeFolders {
 public:
  // When mkdtemp fails the constructor returns early, leaving base_ empty and bound_ false, so
  // ready() is false and the test stops at its first assertion instead of working on paths under
  // the root.
  RuntimeFolders() {
    char pattern[] = "/tmp/pellora-bus-rule-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    base_ = pattern;
    std::filesystem::create_directory(with_bus());
    std::filesystem::create_directory(empty());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // bind creates the socket file at this path. sun_path is a small fixed array, so the copy is
    // bounded; the path here has 41 characters and fits whole.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (with_bus() + "/bus").c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing a Unix socket leaves its file behind, so the folder is removed as well. The two guards
  // cover a constructor that stopped before it had a folder or a descriptor.
  ~RuntimeFolders() {
    if (fd_ >= 0) ::close(fd_);
    if (!base_.empty()) std::filesystem::remove_all(base_);
  }
  bool ready() const { return !base_.empty() && bound_; }
  std::string with_bus() const { return base_ + "/with-bus"; }
  std::string empty() const { return base_ + "/empty"; }
  std::string bus_address() const { return "unix:path=" + with_bus() + "/bus"; }

 private:
  std::string base_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(BusAddress, OneRuleForTheHostAndTheCleanEnvironment) {
  RuntimeFolders folders;
  ASSERT_TRUE(folders.ready());
  struct Row {
    const char* what;
    std::optional<std::string> address;  // DBUS_SESSION_BUS_ADDRESS
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR
    std::optional<std::string> expected;
  };
  const std::string bus = folders.bus_address();
  // An autolaunch entry anywhere spoils the whole address: in "unix:path=/nowhere;autolaunch:" the
  // first entry is not kept, and the result is the runtime folder's socket. That fallback needs an
  // absolute folder with a bus socket in it; otherwise the result is nullopt, not an empty string.
  const std::vector<Row> rows = {
      {"an address is taken as given", "unix:path=/run/user/1000/bus", folders.with_bus(),
       "unix:path=/run/user/1000/bus"},
      {"an address without a runtime folder", "unix:abstract=/tmp/dbus-x,guid=1", std::nullopt,
       "unix:abstract=/tmp/dbus-x,guid=1"},
      {"autolaunch falls to the runtime bus", "autolaunch:", folders.with_bus(), bus},
      {"autolaunch with a scope falls to the runtime bus", "autolaunch:scope=*user",
       folders.with_bus(), bus},
      {"autolaunch later in a list falls to the runtime bus", "unix:path=/nowhere;autolaunch:",
       folders.with_bus(), bus},
      {"autolaunch and no runtime bus", "autolaunch:", folders.empty(), std::nullopt},
      {"autolaunch and no runtime folder", "autolaunch:", std::nullopt, std::nullopt},
      {"an empty address falls to the runtime bus", "", folders.with_bus(), bus},
      {"no address: the runtime bus", std::nullopt, folders.with_bus(), bus},
      {"no address and no socket", std::nullopt, folders.empty(), std::nullopt},
      {"a relative runtime folder is not used", std::nullopt, "relative/folder", std::nullopt},
      {"an empty runtime folder is not used", std::nullopt, "", std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A nullopt leaves the variable out of the block, while "" puts it in with an empty value, so
    // unset and empty are tried as separate inputs.
    state::EnvBlock block;
    if (row.address) block.push_back({"DBUS_SESSION_BUS_ADDRESS", *row.address});
    if (row.runtime) block.push_back({"XDG_RUNTIME_DIR", *row.runtime});
    EXPECT_EQ(state::user_bus_address(block), row.expected);

    // session_bus_address takes no argument, so the same row has to be placed in this process's
    // environment. Both objects end with the loop pass, before the next row sets its own values.
    test_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", row.address);
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", row.runtime);
    EXPECT_EQ(session_bus_address(), row.expected);
  }
}

}  // namespace
}  // namespace pellora::host
