// Hosts that the terminal keeper starts or asks to leave, as real processes on fresh folders: a host
// that crashes is started again until the keeper gives up, and "--replace" with no host on the
// control socket has the keeper's attached host hand its sessions over. Also: a test binary that a
// keeper starts again as its app runs no tests.

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/consoles/keeper_query.h"
#include "host_fixture.h"
#include "platform/first_instance.h"
#include "platform/link_folder.h"
#include "platform/process.h"

namespace pellora::host_main_test {
namespace {

using keeper_test::process_running;
using keeper_test::read_file;
using wire::Control;

class KeeperHostsTest : public ::testing::Test {
 protected:
  void SetUp() override { folders_ = std::make_unique<HostFolders>(); }
  void TearDown() override {
    // Hosts the keeper started are not children of this test: end every one that claimed the
    // control socket and still runs the built program on this test's folders.
    end_hosts_named_in(log(), *folders_, 2s);
    for (auto& host : hosts_) host.kill();
    hosts_.clear();
    kill_processes_inside(folders_->base());
    folders_.reset();
  }

  std::string log() const { return read_file(folders_->log_path()); }
  bool wait_log(std::string_view needle, std::chrono::milliseconds timeout = 60s) const {
    return keeper_test::wait_file_contains(folders_->log_path(), needle, timeout);
  }

  std::unique_ptr<HostFolders> folders_;
  std::deque<Process> hosts_;
};

TEST_F(KeeperHostsTest, CrashedHostComesBackUntilTheFourthDepartureEndsTheKeeper) {
  // A keeper holding a shell, waiting for a host; the first host is a background host started here.
  // The keeper starts again the executable its app runs, so that host is the built program.
  auto kept = start_keeper_with_shell(*folders_);
  ASSERT_TRUE(kept) << log();
  const pid_t shell = kept->shell;
  hosts_.push_back(start_pellora(*folders_, {"--host", "--headless", "--keep-environment"}));

  // Hosts one to four: each claims the host role, attaches, and is killed; the keeper starts the
  // next three again.
  for (std::size_t round = 1; round <= 4; ++round) {
    const auto owners = wait_host_owners(folders_->log_path(), round);
    ASSERT_EQ(owners.size(), round) << log();
    const pid_t host = owners.back();
    ASSERT_TRUE(wait_log(fmt::format("app connected pid={} ", host))) << log();
    if (round == 2) {
      EXPECT_TRUE(wait_log(fmt::format("relaunching the app: {} [\"--headless\", \"--keep-environment\"]",
                                       keeper_test::pellora_exe())))
          << log();
      // The shell outlived the first crash where it was.
      EXPECT_TRUE(process_running(shell));
      EXPECT_EQ(parent_of(shell), kept->keeper);
      EnvOverride env(*folders_);
      auto peek = sessions::keeper_query_without_host();
      ASSERT_TRUE(peek) << peek.error();
      ASSERT_TRUE(*peek);
      EXPECT_EQ((*peek)->app_pid, static_cast<std::uint32_t>(host));
      EXPECT_EQ((*peek)->live_sessions, 1u);
      EXPECT_EQ((*peek)->keeper_pid, static_cast<std::uint32_t>(kept->keeper));
    }
    ASSERT_TRUE(keeper_test::kill_and_wait(host, folders_->base(), 30s));
    ASSERT_TRUE(wait_log(fmt::format("app pid={} left (no goodbye)", host))) << log();
  }

  // The fourth departure within 300 s ends the keeper and its session.
  EXPECT_TRUE(wait_log("ending 1 session(s) and exiting: the app could not be restarted", 30s))
      << log();
  EXPECT_TRUE(platform::process_wait_exit(kept->keeper, 30s));
  EXPECT_FALSE(process_running(shell));
  const std::string text = log();
  EXPECT_EQ(count_of(text, "relaunching the app: "), 3u) << text;
  EXPECT_EQ(host_owner_pids(text).size(), 4u) << text;
}

TEST_F(KeeperHostsTest, ReplaceWithoutAHostOnTheControlSocketHasTheKeepersHostHandOver) {
  auto kept = start_keeper_with_shell(*folders_);
  ASSERT_TRUE(kept) << log();

  // A host that serves no control socket: a COM start that finds the socket held runs without it.
  // This test holds the socket until that host has attached to the keeper, then lets go.
  Process* unowned = nullptr;
  {
    EnvOverride env(*folders_);
    boost::asio::io_context io;
    auto claim = platform::pipe_create_first_instance(io, platform::control_pipe_name());
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(std::holds_alternative<platform::FirstInstanceClaim>(*claim));
    hosts_.push_back(start_pellora(*folders_, {"--host", "-Embedding", "--keep-environment"}));
    unowned = &hosts_.back();
    ASSERT_TRUE(wait_log("a COM -Embedding start leaves the owner be; running without ")) << log();
    ASSERT_TRUE(wait_log(fmt::format("app connected pid={} ", unowned->pid()))) << log();
  }

  hosts_.push_back(start_pellora(*folders_, {"--replace", "--host", "--keep-environment"}));
  Process& newcomer = hosts_.back();
  EXPECT_EQ(unowned->wait(30s), 0) << log();
  EXPECT_TRUE(wait_log(fmt::format("pid {} owns the host after ", newcomer.pid()))) << log();
  EXPECT_TRUE(wait_log(fmt::format("app connected pid={} ", newcomer.pid()))) << log();

  const std::string text = log();
  for (const std::string& line : {
           fmt::format("asking app Some({}) to hand over 1 session(s)", unowned->pid()),
           fmt::format("handoff requested by pid={} ", newcomer.pid()),
           std::string("the host asked this app to hand off"),
           std::string("handing the sessions over for an update"),
           fmt::format("app pid={} left (handoff)", unowned->pid()),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The old host went by itself, with its hand-over written before it left.
  EXPECT_EQ(count_of(text, "app is handing off for an update"), 2u) << text;
  EXPECT_EQ(text.find("did not exit; ending it"), std::string::npos) << text;
  EXPECT_TRUE(process_running(kept->shell));
  EXPECT_EQ(parent_of(kept->shell), kept->keeper);

  ::kill(newcomer.pid(), SIGTERM);
  EXPECT_EQ(newcomer.wait(30s), 0);
}

TEST(RelaunchGuard, ThisBinaryStartedAsTheKeepersAppRunsNoTests) {
  HostFolders folders;
  for (const char* flag : {"--headless", "--keep-environment", "--environment-cleaned"}) {
    const std::string out = fmt::format("{}/guard{}.out", folders.base(), flag);
    Process run({keeper_test::self_exe(), flag}, folders.env(), out);
    EXPECT_EQ(run.wait(30s), 0) << flag;
    EXPECT_EQ(read_file(out), "") << flag;
  }
}

}  // namespace
}  // namespace pellora::host_main_test
