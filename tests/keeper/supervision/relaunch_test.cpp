// A real keeper starts its app again when the app leaves without a goodbye: after the grace, with
// the flags of the app's hello, in the keeper's own environment when asked, while the sessions live
// on; and it gives up, ending every session, at the fourth departure within 300 s.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "supervision_fixture.h"

namespace pellora::supervision_test {
namespace {

class Relaunch : public SupervisionTest {
 protected:
  void start_keeper() {
    keeper_ = keeper_test::Process({keeper_test::pellora_exe(), "--terminal-keeper"}, keeper_env(),
                                   folders_->base() + "/keeper.out");
    ASSERT_TRUE(keeper_.started());
    ASSERT_TRUE(wait_log(fmt::format("listening pid={} ", keeper_.pid()))) << log();
  }

  keeper_test::Process keeper_;
};

TEST_F(Relaunch, AnAppThatLeftIsStartedAgainWithItsFlagsWhileTheShellLivesOn) {
  start_keeper();
  const std::uint32_t me = keeper_test::own_pid();
  auto app = attach_app(recorder_exe(), {"--keep-environment", "--not-a-relaunch-flag", "--headless"});
  ASSERT_TRUE(app);
  auto bash = spawn_bash(*app, "b", 1);
  ASSERT_TRUE(bash);

  const auto left = Clock::now();
  app->disconnect();
  EXPECT_TRUE(wait_log(fmt::format("app pid={} left (no goodbye)", me))) << log();
  ASSERT_TRUE(wait_starts(1)) << log();
  EXPECT_GE(Clock::now() - left, 1s);

  const auto starts = recorded_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--headless", "--keep-environment"}));
  EXPECT_EQ(starts[0].mark, kKeeperMark);  // the keeper's own environment
  EXPECT_NE(log().find(fmt::format("relaunching the app: {} [\"--headless\", \"--keep-environment\"]",
                                   recorder_exe())),
            std::string::npos)
      << log();

  // The shell is untouched: same pid, still the keeper's child.
  EXPECT_TRUE(keeper_test::process_running(static_cast<pid_t>(*bash)));
  EXPECT_EQ(parent_of(static_cast<pid_t>(*bash)), keeper_.pid());
  EXPECT_TRUE(keeper_test::process_running(keeper_.pid()));
}

// The keeper takes its app's pid and executable from the app's socket, not from its hello: an app
// whose hello says it is pid 1 running /bin/false is welcomed as this process, and when it leaves
// without a goodbye the keeper starts the executable this process runs.
TEST_F(Relaunch, TheHelloCannotChooseThePidOrTheExecutable) {
  start_keeper();
  const std::uint32_t me = keeper_test::own_pid();
  Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = wire::KeeperRole::App;
  hello.pid = 1;
  hello.exe = "/bin/false";
  hello.relaunch = {"--headless", "--keep-environment"};
  Client app(folders_->socket_path());
  ASSERT_TRUE(app.send(Control{hello}));
  ASSERT_TRUE(app.wait_control<Control::Welcome>()) << log();
  EXPECT_TRUE(wait_log(fmt::format("app connected pid={} exe={} sessions=0", me, recorder_exe())))
      << log();
  EXPECT_TRUE(wait_log(fmt::format("the hello of pid={} says pid=1 exe=\"/bin/false\"; taking pid={} "
                                   "exe=\"{}\" from its socket",
                                   me, me, recorder_exe())))
      << log();
  {
    // A side connection hears the pid the socket showed.
    Client side(folders_->socket_path());
    auto welcome = side.hello(me, wire::KeeperRole::Replace);
    ASSERT_TRUE(welcome);
    ASSERT_TRUE(std::holds_alternative<Control::Welcome>(welcome->msg));
    EXPECT_EQ(std::get<Control::Welcome>(welcome->msg).app_pid, me);
  }
  ASSERT_TRUE(spawn_bash(app, "b", 1));
  app.disconnect();

  EXPECT_TRUE(wait_log(fmt::format("app pid={} left (no goodbye)", me))) << log();
  ASSERT_TRUE(wait_starts(1)) << log();
  EXPECT_EQ(recorded_starts()[0].args, (std::vector<std::string>{"--headless", "--keep-environment"}));
  EXPECT_NE(log().find(fmt::format("relaunching the app: {} [\"--headless\", \"--keep-environment\"]",
                                   recorder_exe())),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("relaunching the app: /bin/false"), std::string::npos) << log();
}

TEST_F(Relaunch, TheFourthDepartureWithin300sEndsEverySessionAndTheKeeper) {
  // Every restarted app attaches and leaves at once.
  std::ofstream(data_dir() + "/attach-and-leave").put('\n');
  start_keeper();
  auto app = attach_app(recorder_exe(), {"--headless", "--keep-environment"});
  ASSERT_TRUE(app);
  auto bash = spawn_bash(*app, "b", 1);
  ASSERT_TRUE(bash);
  app->disconnect();

  EXPECT_EQ(keeper_.wait(15s), 0) << log();
  EXPECT_NE(log().find("ending 1 session(s) and exiting: the app could not be restarted"),
            std::string::npos)
      << log();
  EXPECT_EQ(log_count("left (no goodbye)"), 4u) << log();
  const auto starts = recorded_starts();
  EXPECT_EQ(starts.size(), 3u);
  for (const auto& start : starts) {
    EXPECT_EQ(start.args, (std::vector<std::string>{"--headless", "--keep-environment"}));
  }
  EXPECT_FALSE(keeper_test::process_running(static_cast<pid_t>(*bash)));
}

}  // namespace
}  // namespace pellora::supervision_test
