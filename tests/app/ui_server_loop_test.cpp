// The app's connection loop and life cycle against the host's own UI socket server in process:
// a newer host relaunches the app once, an older one is replaced once and then given up on, and a
// host that already links an app answers busy.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_lifecycle.h"
#include "loop_fixture.h"
#include "ui_server_fixture.h"

namespace pellora::app_test {
namespace {

class AppAgainstUiServer : public ui_test::UiServerTest {
 protected:
  app::LoopOptions loop_options(const wire::BuildId& app_build) {
    app::LoopOptions o;
    o.build = app_build;
    o.now = [this] { return app_clock_.now(); };
    o.sleep = app_clock_.sleeper();
    o.launch_host = [this](bool replace) -> Expected<pid_t> {
      run_.note(replace ? "launch replace" : "launch");
      return pid_t{0};
    };
    o.probe_owner = [] { return std::optional<state::Owner>(); };
    o.dont_ask = [] { return std::optional<bool>(true); };
    return o;
  }

  app::LifecycleOptions lifecycle_options(bool relaunched_for_host) {
    app::LifecycleOptions o;
    o.program = "/opt/pellora/pellora";
    o.reopen_path = std::filesystem::path();
    o.args.relaunched_for_host = relaunched_for_host;
    o.spawn = [this](const std::vector<std::string>& argv) -> Expected<pid_t> {
      run_.note(fmt::format("spawn {}", fmt::join(argv, " ")));
      return pid_t{4242};
    };
    o.log = [this](std::string_view line) { run_.note(std::string(line)); };
    return o;
  }

  wire::BuildId older_app() const { return {"0.4.3", build_.stamp}; }
  wire::BuildId newer_app() const { return {"0.4.5", build_.stamp}; }

  FakeClock app_clock_;
  LoopRun run_;
  // Goes first: its relaunch thread ends before the shell it used.
  std::optional<app::AppLifecycle> life_;
};

TEST_F(AppAgainstUiServer, ANewerHostRelaunchesTheAppOnceThenIsFinal) {
  start();
  life_.emplace(run_.shell, run_.link, lifecycle_options(false));
  run_.start(life_->loop_options(loop_options(older_app())));
  ASSERT_TRUE(run_.shell.wait_call("quit"));
  ASSERT_TRUE(run_.wait_ended());
  EXPECT_EQ(run_.seen(), std::vector<std::string>{fmt::format(
                             "spawn /opt/pellora/pellora --relaunched-from {} --relaunched-for-host", ::getpid())});
}

TEST_F(AppAgainstUiServer, ANewerHostAfterARelaunchForItIsFatal) {
  start();
  life_.emplace(run_.shell, run_.link, lifecycle_options(true));
  run_.start(life_->loop_options(loop_options(older_app())));
  ASSERT_TRUE(run_.shell.wait_call("quit"));
  ASSERT_TRUE(run_.wait_ended());
  EXPECT_EQ(run_.seen(), std::vector<std::string>{std::string(app::kFatalNewerAfterRelaunch)});
  EXPECT_TRUE(run_.shell.wait_call(fmt::format("fatal {}", app::kFatalNewerAfterRelaunch)));
}

TEST_F(AppAgainstUiServer, AnOlderHostIsReplacedOnceThenGivenUpAfterSixtySeconds) {
  start();
  life_.emplace(run_.shell, run_.link, lifecycle_options(false));
  run_.start(life_->loop_options(loop_options(newer_app())));
  ASSERT_TRUE(run_.wait_seen("launch replace"));
  // The old host keeps answering "older" while the replacement is on its way: the loop sits in its
  // pause after the second attempt (the two welcome watchdogs and the pause). Counted from the start,
  // not from when "launch replace" was seen: the loop may be further on by then.
  ASSERT_TRUE(app_clock_.wait_requested(3));
  app_clock_.advance(60'000ms);
  ASSERT_TRUE(run_.shell.wait_call(fmt::format("fatal {}", app::kFatalOlderNotReplaced)));
  EXPECT_EQ(run_.seen(), (std::vector<std::string>{"launch replace", std::string(app::kFatalOlderNotReplaced)}));
}

TEST_F(AppAgainstUiServer, AHostLinkedToAnotherAppAnswersBusy) {
  start();
  auto other = linked();
  life_.emplace(run_.shell, run_.link, lifecycle_options(false));
  run_.start(life_->loop_options(loop_options(build_)));
  ASSERT_TRUE(run_.shell.wait_call(fmt::format("fatal {}", app::kFatalBusy)));
  ASSERT_TRUE(run_.wait_ended());
  // The other app stays linked.
  EXPECT_TRUE(link_->is_connected());
}

}  // namespace
}  // namespace pellora::app_test
