// What a side ("replace") connection may ask of a real keeper: a refresh, taken only for the
// attached app, and a handoff, which warns the app and lets the next app in. Anything else on a side
// connection is ignored.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.h"

namespace pellora::keeper_test {
namespace {

using wire::Control;

class SideRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keeper_.listening()) << keeper_.log();
    ASSERT_TRUE(side_.connected());
    auto first = side_.hello(own_pid(), wire::KeeperRole::Replace);
    ASSERT_TRUE(first && std::holds_alternative<Control::Welcome>(first->msg));
  }

  std::optional<std::optional<std::uint32_t>> refresh(std::uint32_t app_pid) {
    if (!side_.send(Control{Control::Refresh{app_pid}})) return std::nullopt;
    auto answer = side_.wait_control<Control::Refreshing>();
    if (!answer) return std::nullopt;
    return answer->app_pid;
  }

  UserFolders folders_;
  Keeper keeper_{folders_};
  Client side_{folders_.socket_path()};
};

TEST_F(SideRequests, ARefreshIsTakenOnlyForTheAttachedApp) {
  const std::uint32_t me = own_pid();
  struct Case {
    bool app_attached;
    std::uint32_t asked;
    std::optional<std::uint32_t> answer;
    std::string line;
  };
  const Case cases[] = {
      {false, 123, std::nullopt,
       fmt::format("refresh asked by pid={} for pid=123, but the app is None: not taken", me)},
      {true, me + 1, me,
       fmt::format("refresh asked by pid={} for pid={}, but the app is Some({}): not taken", me,
                   me + 1, me)},
      {true, me, me,
       fmt::format("refresh asked by pid={}: app pid={} is about to be closed, and comes back clean, "
                   "not counted as a crash",
                   me, me)},
  };
  std::unique_ptr<Client> app;
  for (const Case& c : cases) {
    if (c.app_attached && !app) app = connect_app(folders_);
    ASSERT_TRUE(!c.app_attached || app);
    auto answer = refresh(c.asked);
    ASSERT_TRUE(answer) << c.line;
    EXPECT_EQ(*answer, c.answer) << c.line;
    EXPECT_TRUE(keeper_.wait_log(c.line)) << keeper_.log();
  }
}

TEST_F(SideRequests, BeginHandoffWarnsTheAppAndLetsTheNextAppIn) {
  const std::uint32_t me = own_pid();
  // With nobody attached: the answer is null and nothing else is sent.
  ASSERT_TRUE(side_.send(Control{Control::BeginHandoff{}}));
  auto started = side_.wait_control<Control::HandoffStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->app_pid, std::nullopt);
  // The side connection's hello names /opt/test/app; the keeper names what it runs.
  EXPECT_TRUE(keeper_.wait_log(fmt::format("handoff requested by pid={} exe={}, app=None", me,
                                           keeper_test::self_exe())));

  auto app = connect_app(folders_);
  ASSERT_TRUE(app);
  ASSERT_TRUE(side_.send(Control{Control::BeginHandoff{}}));
  started = side_.wait_control<Control::HandoffStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->app_pid, me);
  EXPECT_TRUE(app->wait_control<Control::PrepareHandoff>());

  // The app still lives, yet the next app is welcomed rather than told busy.
  Client next(folders_.socket_path());
  auto first = next.hello(me);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Control::Welcome>(first->msg));
}

TEST_F(SideRequests, OtherMessagesOnASideConnectionAreIgnored) {
  ASSERT_TRUE(side_.send(Control{spawn_of(1, "side", {"sh", "-c", "sleep 30"}, folders_)}));
  ASSERT_TRUE(side_.send(Control{Control::Shutdown{true}}));
  ASSERT_TRUE(side_.send(Control{Control::HandoffReady{}}));
  // Answered in order: the refresh's answer comes with nothing before it.
  const std::size_t before = side_.frames.size();
  auto answer = refresh(1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(side_.frames.size(), before + 1);

  // No session was started, the keeper lives, and no handoff was noted: an app still gets busy
  // from a live app.
  Control::Welcome welcome;
  auto app = connect_app(folders_, &welcome);
  ASSERT_TRUE(app);
  EXPECT_TRUE(welcome.sessions.empty());
  Client second(folders_.socket_path());
  auto first = second.hello(own_pid());
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Control::Busy>(first->msg));
  EXPECT_TRUE(process_running(keeper_.pid()));
}

}  // namespace
}  // namespace pellora::keeper_test
