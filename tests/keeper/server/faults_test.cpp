// Two ways a keeper could lose its sessions' integrity or its memory: threads of a replaced session
// acting on its successor, and a client that stops reading while output floods.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "keeper/ring.h"

namespace pellora::keeper_test {
namespace {

using wire::Control;

class KeeperFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keeper_.listening()) << keeper_.log();
    client_ = connect_app(folders_);
    ASSERT_TRUE(client_);
  }

  UserFolders folders_;
  Keeper keeper_{folders_};
  std::unique_ptr<Client> client_;
};

TEST_F(KeeperFaults, ThreadsOfAReplacedSessionLeaveItsSuccessorAlone) {
  // The first process shrugs off the hang-up of its console and exits a little later.
  auto old = client_->spawn(spawn_of(
      1, "S", {"sh", "-c", "trap '' HUP; echo OLD-$((1+1)); sleep 0.5; echo OLD-3; exit 3"},
      folders_));
  ASSERT_TRUE(old && old->pid);
  ASSERT_TRUE(client_->wait_output("S", "OLD-2"));
  auto fresh = client_->spawn(spawn_of(2, "S", {"sh", "-c", "echo NEW; exec sleep 60"}, folders_));
  ASSERT_TRUE(fresh && fresh->pid);
  ASSERT_NE(*fresh->pid, *old->pid);

  // The old process ends within the wait; its exit is not the new session's.
  EXPECT_FALSE(client_->wait_control<Control::Exited>(2s));
  EXPECT_TRUE(process_running(static_cast<pid_t>(*fresh->pid)));

  ASSERT_TRUE(client_->send(Control{Control::Attach{"S"}}));
  ASSERT_TRUE(client_->wait_control<Control::Grids>());
  ASSERT_TRUE(client_->read_until(
      [](const wire::KeeperFrame& f) { return std::holds_alternative<wire::KeeperData>(f); }));
  const auto& bytes = std::get<wire::KeeperData>(client_->frames.back()).bytes;
  const std::string replay(bytes.begin(), bytes.end());
  EXPECT_NE(replay.find("NEW"), std::string::npos) << replay;
  EXPECT_EQ(replay.find("OLD"), std::string::npos) << replay;
  // A running session's replay is not followed by an exit.
  EXPECT_FALSE(client_->wait_control<Control::Exited>(300ms));
}

TEST_F(KeeperFaults, ClientThatStopsReadingIsDroppedWhileTheSessionRunsOn) {
  auto y = client_->spawn(spawn_of(1, "y", {"sh", "-c", "stty -opost; exec yes"}, folders_));
  ASSERT_TRUE(y && y->pid);
  // From here on the client reads nothing while `yes` floods it.
  const std::string dropped =
      fmt::format("dropped a client that stopped reading pid={}", own_pid());
  const auto deadline = Clock::now() + 120s;  // 64 MiB through a console, on a busy machine
  long max_rss_kib = 0;
  bool was_dropped = false;
  while (Clock::now() < deadline) {
    if (auto rss = process_rss_kib(keeper_.pid())) max_rss_kib = std::max(max_rss_kib, *rss);
    if (max_rss_kib >= 200 * 1024) break;  // the bound is gone: no need to wait for the OOM killer
    if (keeper_.log().find(dropped) != std::string::npos) {
      was_dropped = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(max_rss_kib, 200 * 1024);
  ASSERT_TRUE(was_dropped) << keeper_.log();
  // The dropped client sees its stream end once it drains what the socket held.
  EXPECT_TRUE(client_->wait_eof(30s));
  client_->disconnect();

  Control::Welcome welcome;
  auto later = connect_app(folders_, &welcome);
  ASSERT_TRUE(later);
  ASSERT_EQ(welcome.sessions.size(), 1u);
  EXPECT_FALSE(welcome.sessions[0].exited);
  ASSERT_TRUE(later->send(Control{Control::Attach{"y"}}));
  ASSERT_TRUE(later->wait_control<Control::Grids>());
  ASSERT_TRUE(later->read_until(
      [](const wire::KeeperFrame& f) { return std::holds_alternative<wire::KeeperData>(f); }));
  const auto& bytes = std::get<wire::KeeperData>(later->frames.back()).bytes;
  const std::string replay(bytes.begin(), bytes.end());
  const std::size_t prefix = replay.find('y');
  ASSERT_NE(prefix, std::string::npos);
  EXPECT_LE(replay.size(), keeper::kRingCap + prefix);
  EXPECT_GT(replay.size(), keeper::kRingCap / 2);
  // The session still runs: live output follows the replay.
  later->output["y"].clear();
  EXPECT_TRUE(later->wait_output("y", "y\ny\ny\n", 30s));
  EXPECT_TRUE(process_running(static_cast<pid_t>(*y->pid)));
  EXPECT_LT(process_rss_kib(keeper_.pid()).value_or(0), 200 * 1024);
}

}  // namespace
}  // namespace pellora::keeper_test
