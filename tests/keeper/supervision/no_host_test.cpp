// Talking to the keeper without a host: the query, the refresh command and the shut-down probe,
// against real keepers started from their copy, real shells, and a stand-in keeper for the mute,
// old and chatty ones. None of these conversations may end a keeper's terminals, whatever login
// session the keeper belongs to.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "host/consoles/keeper_query.h"
#include "supervision_fixture.h"

namespace pellora::supervision_test {
namespace {

using sessions::KeeperPeek;
using sessions::KeeperQueryOptions;
using sessions::keeper_command_without_host;
using sessions::keeper_query_without_host;

KeeperQueryOptions short_bound() {
  KeeperQueryOptions options;
  options.bound = 500ms;
  return options;
}

class NoHost : public SupervisionTest {};

// No keeper is an ordinary answer to the query, a success holding an empty peek, whereas the
// command has nobody to ask and fails with a text.
TEST_F(NoHost, WithoutAKeeperTheQueryGivesNothingAndTheCommandSaysSo) {
  auto peek = keeper_query_without_host();
  ASSERT_TRUE(peek) << peek.error();
  EXPECT_FALSE(*peek);
  auto refreshed = keeper_command_without_host(keeper_test::own_pid());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), "no terminal keeper is running");
}

TEST_F(NoHost, TheQueryCountsLiveSessionsAndLeavesTheAppAttached) {
  auto keeper = start_keeper_from_copy();
  ASSERT_TRUE(keeper) << log();
  auto app = attach_app(recorder_exe(), {"--headless"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(spawn_bash(*app, "live", 1));
  // The second session exits at once, so the keeper holds two sessions of which one is live.
  ASSERT_TRUE(app->spawn(keeper_test::spawn_of(2, "done", {"sh", "-c", "exit 3"}, *folders_)));
  // Its exit may have come in ahead of spawned.
  auto is_done = [](const wire::KeeperFrame& frame) {
    const auto* exited = keeper_test::control_as<Control::Exited>(frame);
    return exited && exited->id == "done";
  };
  // The frames already read are searched first, because an exit that has been taken in would not
  // come a second time and read_until would wait for it in vain.
  if (std::none_of(app->frames.begin(), app->frames.end(), is_done)) {
    ASSERT_TRUE(app->read_until(is_done));
  }

  auto peek = keeper_query_without_host();
  ASSERT_TRUE(peek) << peek.error();
  ASSERT_TRUE(*peek);
  // Two sessions were spawned and one has exited, hence the count of 1; the query has to leave
  // "done" out.
  EXPECT_EQ(**peek, (KeeperPeek{keeper_test::own_pid(), 1, static_cast<std::uint32_t>(*keeper),
                                wire::kKeeperProtocol}));

  // The app is still the attached client and its session still answers it.
  EXPECT_EQ(log().find("left ("), std::string::npos) << log();
  ASSERT_TRUE(app->send_input("live", "echo q-$((6*7))\n"));
  // The terminal may echo the typed line, but that holds q-$((6*7)); only a shell that ran it
  // prints q-42.
  EXPECT_TRUE(app->wait_output("live", "q-42"));
}

// The fault this guards against: a conversation that took a keeper of another login session for a
// stray one and ended it, terminals and all, while its host was away (as in the grace before a
// restart).
TEST_F(NoHost, AKeeperOfAnotherLoginSessionIsAskedAndLeftAlone) {
  auto keeper = start_keeper_from_copy();
  ASSERT_TRUE(keeper) << log();
  auto app = attach_app(recorder_exe(), {"--headless", "--keep-environment"});
  ASSERT_TRUE(app);
  auto bash = spawn_bash(*app, "b", 1);
  ASSERT_TRUE(bash);
  app->disconnect();
  // The keeper must have noticed the departure before it is asked, or the peek could still name
  // this process as the app.
  ASSERT_TRUE(wait_log("left (no goodbye)"));

  KeeperQueryOptions options;
  const pid_t keeper_pid = *keeper;
  // The lookup is replaced so that the keeper seems to be in session 7 and every other process in
  // 8, which gives a foreign keeper without a second real login.
  options.login_session = [keeper_pid](pid_t pid) -> std::optional<std::uint32_t> {
    return pid == keeper_pid ? 7U : 8U;
  };
  auto peek = keeper_query_without_host(options);
  ASSERT_TRUE(peek) << peek.error();
  ASSERT_TRUE(*peek);
  EXPECT_EQ((*peek)->app_pid, std::nullopt);
  EXPECT_EQ((*peek)->live_sessions, 1u);
  auto refreshed = keeper_command_without_host(keeper_test::own_pid(), options);
  ASSERT_TRUE(refreshed) << refreshed.error();
  // The request went through but no app is attached, so the command succeeds with an empty pid
  // rather than an error.
  EXPECT_EQ(*refreshed, std::nullopt);

  EXPECT_NE(log().find(fmt::format("the terminal keeper pid={} runs in login session Some(7)", *keeper)),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("ending "), std::string::npos) << log();
  EXPECT_TRUE(keeper_test::process_running(*keeper));
  EXPECT_TRUE(keeper_test::process_running(static_cast<pid_t>(*bash)));
  // A shell whose keeper had died would have been handed to another parent, so this shows that the
  // same keeper still holds it.
  EXPECT_EQ(parent_of(static_cast<pid_t>(*bash)), *keeper);
}

TEST_F(NoHost, ARefreshedAppIsStartedAgainCleanAndTheCommandNamesIt) {
  auto keeper = start_keeper_from_copy();
  ASSERT_TRUE(keeper) << log();
  const std::uint32_t me = keeper_test::own_pid();
  auto app = attach_app(recorder_exe(), {"--headless", "--keep-environment"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(spawn_bash(*app, "b", 1));

  auto refreshed = keeper_command_without_host(me);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(*refreshed, me);
  // The test process plays the app and has to leave by itself; the keeper starts the app again
  // only after this departure, which it logs as closed by a refresh instead of as one without a
  // goodbye.
  app->disconnect();

  EXPECT_TRUE(wait_log(fmt::format("app pid={} left (closed by a refresh)", me))) << log();
  ASSERT_TRUE(wait_starts(1)) << log();
  const auto starts = recorded_starts();
  ASSERT_EQ(starts.size(), 1u);
  // Clean although the app asked to keep its environment: the keeper's own variables are gone.
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"--headless", "--keep-environment", "--environment-cleaned"}));
  // The recorder writes "-" for an unset SUPERVISION_TEST_MARK. SetUp had set it before the keeper
  // was started, so its absence shows the cleaning.
  EXPECT_EQ(starts[0].mark, "-");
  EXPECT_NE(log().find(fmt::format("relaunching the app in a clean environment: {} [\"--headless\", "
                                   "\"--keep-environment\"]",
                                   recorder_exe())),
            std::string::npos)
      << log();
}

// ---- stand-in keepers ----

struct StandIn {
  const char* name;
  // What the stand-in does once it has read the hello: nothing (mute), or noise and then welcome
  // with this protocol.
  std::optional<std::uint32_t> protocol;
  std::string query_error;    // empty: the query succeeds
  std::string command_error;  // empty: the command succeeds with the refreshing answer
};

// Googletest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes.
void PrintTo(const StandIn& s, std::ostream* os) { *os << s.name; }

class StandInKeeper : public SupervisionTest, public ::testing::WithParamInterface<StandIn> {
 protected:
  // Plays one conversation on the stand-in's far end: noise, welcome and, when asked for a refresh,
  // noise and refreshing {4321}.
  void play(sessions_test::FakeKeeper& fake, keeper_test::Client& peer) {
    const StandIn& s = GetParam();
    auto hello = peer.wait_control<Control::Hello>();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->role, wire::KeeperRole::Replace);
    if (!s.protocol) return;
    // Neither a data frame nor a busy may settle the conversation: the caller has to read on until
    // welcome.
    ASSERT_TRUE(peer.send_input("x", "output before welcome"));
    ASSERT_TRUE(peer.send(Control{Control::Busy{}}));
    std::vector<wire::SessionInfo> sessions(2);
    sessions[0].id = "a";
    sessions[1].id = "b";
    // An exit code of 0 still means exited, so of these two sessions only "a" is live and the
    // query must count 1.
    sessions[1].exited = 0;
    Control::Welcome welcome;
    welcome.protocol = *s.protocol;
    welcome.host_pid = static_cast<std::uint32_t>(fake.pid());
    welcome.sessions = std::move(sessions);
    ASSERT_TRUE(peer.send(Control{welcome}));
    // The query sends no refresh, nor does a command that has turned the protocol down; play then
    // ends here quietly, after at most a second.
    auto refresh = peer.wait_control<Control::Refresh>(1s);
    if (!refresh) return;
    EXPECT_EQ(refresh->app_pid, 99u);
    ASSERT_TRUE(peer.send_input("x", "output before refreshing"));
    // This frame carries a pid too, but of the wrong kind: a caller that took the first answer
    // would return 1 instead of 4321.
    ASSERT_TRUE(peer.send(Control{Control::HandoffStarted{1}}));
    ASSERT_TRUE(peer.send(Control{Control::Refreshing{4321}}));
  }
};

TEST_P(StandInKeeper, QueryAndCommand) {
  const StandIn& s = GetParam();
  sessions_test::FakeKeeper fake(*folders_);
  const std::string pid_text = std::to_string(fake.pid());
  // Puts the pid in place of the first "{}": with pid 812, "(pid {})" becomes "(pid 812)". A text
  // without it is returned unchanged.
  auto expected = [&](std::string text) {
    const auto at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, pid_text);
    return text;
  };

  {
    auto peer = fake.peer();
    // The call blocks until it is answered, so it runs on a second thread while play answers it on
    // this one.
    auto query = std::async(std::launch::async, [] { return keeper_query_without_host(short_bound()); });
    play(fake, *peer);
    auto peek = query.get();
    if (s.query_error.empty()) {
      ASSERT_TRUE(peek) << peek.error();
      ASSERT_TRUE(*peek);
      EXPECT_EQ((*peek)->live_sessions, 1u);
      EXPECT_EQ((*peek)->protocol, *s.protocol);
      EXPECT_EQ((*peek)->keeper_pid, static_cast<std::uint32_t>(fake.pid()));
    } else {
      ASSERT_FALSE(peek);
      EXPECT_EQ(peek.error(), expected(s.query_error));
    }
  }
  {
    auto peer = fake.peer();
    auto command = std::async(std::launch::async,
                              [] { return keeper_command_without_host(99, short_bound()); });
    play(fake, *peer);
    auto refreshed = command.get();
    if (s.command_error.empty()) {
      ASSERT_TRUE(refreshed) << refreshed.error();
      EXPECT_EQ(*refreshed, 4321u);
    } else {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error(), expected(s.command_error));
    }
  }
}

// Protocol 4 sets the two calls apart: the query still succeeds and reports the 4, but the command
// refuses to go on. With 5 both succeed despite the noise.
INSTANTIATE_TEST_SUITE_P(
    Table, StandInKeeper,
    ::testing::Values(
        StandIn{"Mute", std::nullopt, "the terminal keeper did not answer",
                "the terminal keeper did not answer"},
        StandIn{"Protocol4", 4, "", "the terminal keeper (pid {}) is from an earlier version"},
        StandIn{"NoiseIsSkipped", 5, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Nobody plays the far end here, so a caller that waited for an answer would fail with "did not
// answer"; the expected text shows that the server's executable was judged instead.
TEST_F(NoHost, AServerOutsideTheCopyFolderIsRefused) {
  sessions_test::FakeKeeper fake(*folders_, /*inside_copy_folder=*/false);
  const std::string text =
      fmt::format("the PTY pipe is served by an unexpected process (Some(\"{}\"))", fake.exe());
  auto peek = keeper_query_without_host(short_bound());
  ASSERT_FALSE(peek);
  EXPECT_EQ(peek.error(), text);
  auto refreshed = keeper_command_without_host(1, short_bound());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), text);
}

// ---- the shut-down probe on a real keeper ----

class ShutdownProbe : public SupervisionTest, public ::testing::WithParamInterface<bool> {};

// The parameter says whether the app is still attached when the probe comes. The probe must yield
// true, and the keeper end with its shell, only when it is not.
TEST_P(ShutdownProbe, EndsAKeeperOnlyWithoutALiveHost) {
  const bool host_attached = GetParam();
  auto keeper = start_keeper_from_copy();
  ASSERT_TRUE(keeper) << log();
  auto app = attach_app(recorder_exe(), {"--headless", "--keep-environment"});
  ASSERT_TRUE(app);
  auto bash = spawn_bash(*app, "b", 1);
  ASSERT_TRUE(bash);
  if (!host_attached) {
    app->disconnect();
    ASSERT_TRUE(wait_log("left (no goodbye)"));
  }

  boost::asio::io_context io(1);
  // Three outcomes are kept apart: empty while the coroutine has not finished, an error when
  // opening or the hello failed, and otherwise the probe's answer.
  std::optional<Expected<bool>> result;
  boost::asio::co_spawn(
      io,
      [&io, &result]() -> boost::asio::awaitable<void> {
        auto opened = co_await sessions::keeper_pipe_open_checked(io);
        if (!opened) {
          result = Expected<bool>(unexpected(opened.error().text()));
          co_return;
        }
        result = co_await sessions::keeper_pipe_connect_hello(opened->socket);
      },
      boost::asio::detached);
  // The coroutine runs on this thread, so result needs no lock. The call returns once the work is
  // done or after 5 s, and a probe that hung leaves result empty for the next check.
  io.run_for(5s);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(**result, !host_attached);

  if (host_attached) {
    EXPECT_TRUE(keeper_test::process_running(*keeper));
    EXPECT_TRUE(keeper_test::process_running(static_cast<pid_t>(*bash)));
    EXPECT_EQ(log().find("ending "), std::string::npos);
  } else {
    EXPECT_TRUE(wait_log("ending 1 session(s) and exiting: the app exited")) << log();
    EXPECT_TRUE(platform::process_wait_exit(*keeper, 30s));
    // The shell is looked at only after the keeper's exit has been waited for, since its end is
    // part of the keeper's own shut-down.
    EXPECT_FALSE(keeper_test::process_running(static_cast<pid_t>(*bash)));
  }
}

// Names the cases by the state they test: true, with the app attached, is Busy and false is
// NoHost.
INSTANTIATE_TEST_SUITE_P(HostOrNot, ShutdownProbe, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Busy" : "NoHost"; });

}  // namespace
}  // namespace pellora::supervision_test
