// The pump with the road's own scanners in its hooks: the full-screen level reaches windows and
// devices, the host answers a query only while nobody views the session and lets one reply per
// query through, clipboard writes go to authenticated devices, and a notice marks the session.

#include <gtest/gtest.h>

#include <atomic>

#include "host/road/completion_notices.h"
#include "host/road/host_replies.h"
#include "host/road/notice_outbox.h"
#include "host/road/output_pump.h"
#include "host/road/terminal_notices.h"
#include "host/road/tui_scan.h"
#include "host/road/viewer_input.h"
#include "pump_fixture.h"

namespace pellora::pump_test {
namespace {

class RoadHooksTest : public PumpTest {
 protected:
  void SetUp() override {
    PumpTest::SetUp();
    host::tui_road_install(core_->road);
    host::host_replies_road_install(core_->road);
    host::terminal_notices_road_install(core_->road);
  }
};

TEST_F(RoadHooksTest, AFullScreenProgramIsAnnounced) {
  auto input = add_session("s");
  attach_window("w", "s");
  Device device = connect("c1", "dev-1", {"s"});
  pump("s", "$ vim\r\n\x1b[?1049h\x1b[?25l\x1b[5;1Hdrawn");
  const auto modes = of_type(device.drain(), "session.mode");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0]["mode"], "fullscreen");
  with_session("s", [](sessions::LiveSession& s) {
    EXPECT_EQ(s.session.tui_mode, state::TuiMode::Fullscreen);
    EXPECT_TRUE(s.session.fullscreen_app);
  });
  pump("s", "\x1b[?25h\x1b[?1049l");
  clock_->advance(300ms);
  pump("s", "$ ");
  with_session("s", [](sessions::LiveSession& s) {
    EXPECT_EQ(s.session.tui_mode, state::TuiMode::Canonical);
  });
}

TEST_F(RoadHooksTest, TheHostAnswersOnlyWhileNobodyViews) {
  auto lonely = add_session("lonely");
  pump("lonely", "\x1b[c");
  EXPECT_EQ(lonely.try_recv(), std::optional<std::string>("\x1b[?1;2c"));
  // The host's reply took the query: a viewer's late one is stale.
  stream::session_write_input_from(*core_, "lonely", "\x1b[?62c", sessions::ViewerKey::desktop("w"),
                                   std::nullopt);
  EXPECT_FALSE(lonely.try_recv().has_value());

  auto shown = add_session("shown");
  attach_window("w", "shown");
  pump("shown", "\x1b[c");
  EXPECT_FALSE(shown.try_recv().has_value());
  for (int i = 0; i < 2; ++i) {
    stream::session_write_input_from(*core_, "shown", "\x1b[?1;2c",
                                     sessions::ViewerKey::desktop("w"), std::nullopt);
  }
  EXPECT_EQ(shown.try_recv(), std::optional<std::string>("\x1b[?1;2c"));
  EXPECT_FALSE(shown.try_recv().has_value());
}

TEST_F(RoadHooksTest, ClipboardWritesGoToAuthenticatedDevicesAndNoticesMarkTheSession) {
  auto input = add_session("s");
  Device paired = connect("c1", "dev-1", {});
  Device anonymous = connect("c2", std::nullopt, {"s"});
  pump("s", "\x1b]52;c;aGVsbG8=\x07\x1b]777;notify;Build;done\x07");
  const auto clips = of_type(paired.drain(), "terminal.clipboard");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0]["sessionId"], "s");
  EXPECT_EQ(clips[0]["text"], "hello");
  EXPECT_TRUE(of_type(anonymous.drain(), "terminal.clipboard").empty());
  with_session("s", [](sessions::LiveSession& s) { EXPECT_TRUE(s.notice_pending); });
}

}  // namespace
}  // namespace pellora::pump_test

namespace pellora::pump_test {
namespace {

TEST(CompletionTextsTest, HeadingsAndLines) {
  struct Case {
    const char* project;
    const char* session;
    const char* title;
    std::optional<std::string> body;
    const char* heading;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Web", "build", "make", std::nullopt, "Web - build", "make finished"},
      {"", "", "", std::nullopt, "A project", "A process finished"},
      {" Web ", " ", "Build", std::string("done"), "Web", "Build: done"},
      {"Web", "x", "", std::string("done"), "Web - x", "done"},
      {"Web", "x", "same", std::string("same"), "Web - x", "same"},
  };
  for (const auto& c : cases) {
    const auto [heading, line] = host::completion_toast_texts(c.project, c.session, c.title, c.body);
    EXPECT_EQ(heading, c.heading);
    EXPECT_EQ(line, c.line);
  }
}

TEST_F(RoadHooksTest, ACompletionGoesToTheFocusedWindowOrElseAToast) {
  host::completion_road_install(core_->road);
  std::vector<std::string> toasts;
  auto& sink = host::toast_show_completion_sink();
  auto saved = sink;
  sink = [&](const std::string& id, const std::string& heading, const std::string& line) {
    toasts.push_back(id + "|" + heading + "|" + line);
  };
  auto input = add_session("s");
  host::CompletedRun run{"2026-12-17T10:00:00Z", "2026-12-17T10:00:06Z"};
  // No window at all: a toast.
  core_->road.announce_session_completion(*core_, "s", "p", "sleep 6", run);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], "s|A project - bash|sleep 6 finished");

  attach_window("w", "s");
  attach_window("other", "s");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.windows.focused_labels = {"other"};
  }
  core_->road.announce_session_completion(*core_, "s", "p", "sleep 6", run);
  std::vector<std::string> to;
  for (const auto& e : link_->events()) {
    if (e.event == "desktop-completion") {
      to.push_back(e.label);
      EXPECT_EQ(e.payload["title"], "sleep 6");
      EXPECT_FALSE(e.payload.contains("body"));
    }
  }
  EXPECT_EQ(to, (std::vector<std::string>{"other"}));
  EXPECT_EQ(toasts.size(), 1u);

  // A notification the program printed less than 10 s before keeps the completion back.
  pump("s", "\x1b]9;built\x07");
  clock_->advance(9s);
  const auto recently_active = [&](const std::string& id) {
    host::NamedGuard guard(core_->desktop_state_lock);
    return host::session_recently_active(core_->desktop_state, id, core_->monotonic_now());
  };
  EXPECT_TRUE(recently_active("s"));
  EXPECT_FALSE(recently_active("gone"));
  const std::size_t events = link_->events().size();
  core_->road.announce_session_completion(*core_, "s", "p", "sleep 6", run);
  EXPECT_EQ(link_->events().size(), events);
  // Ten whole seconds after it, the next completion goes out again.
  clock_->advance(1s);
  EXPECT_FALSE(recently_active("s"));
  core_->road.announce_session_completion(*core_, "s", "p", "sleep 6", run);
  EXPECT_GT(link_->events().size(), events);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    const auto names = host::session_notice_names(core_->desktop_state, "p", "s");
    EXPECT_EQ(names.project, "");  // the fixture's project is not saved
    EXPECT_EQ(names.session, "bash");
    const auto none = host::session_notice_names(core_->desktop_state, "nope", "gone");
    EXPECT_EQ(none.project + none.session, "");
  }
  sink = saved;
}

// A program's notification reaches a paired device as session.completed unless the user worked
// at the desktop within min(threshold, 60 s); a second one within a second is dropped.
TEST_F(RoadHooksTest, NotificationsReachPairedDevicesUnlessTheDesktopIsInUse) {
  host::completion_road_install(core_->road);
  auto unix_ms = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
  core_->clock = [unix_ms] { return unix_ms->load(); };
  std::vector<std::string> toasts;
  auto& sink = host::toast_show_completion_sink();
  auto saved = sink;
  sink = [&](const std::string&, const std::string& heading, const std::string& line) {
    toasts.push_back(heading + "|" + line);
  };
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    state::StoredDevice device;
    device.entry.id = "dev-1";
    core_->desktop_state.store.state.devices.push_back(device);
    core_->desktop_state.store.state.settings.completion_notice_threshold_ms = 30000;
  }
  auto input = add_session("s");
  Device paired = connect("c1", "dev-1", {});
  Device stranger = connect("c2", std::nullopt, {"s"});

  pump("s", "\x1b]777;notify;Build;done\x07");
  auto completed = of_type(paired.drain(), "session.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["sessionId"], "s");
  EXPECT_EQ(completed[0]["title"], "Build");
  EXPECT_EQ(completed[0]["body"], "done");
  EXPECT_TRUE(of_type(stranger.drain(), "session.completed").empty());
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], "A project - bash|Build: done");
  with_session("s", [](sessions::LiveSession& s) { EXPECT_TRUE(s.notice_pending); });

  // Less than a second later: dropped.
  clock_->advance(999ms);
  pump("s", "\x1b]9;again\x07");
  EXPECT_TRUE(of_type(paired.drain(), "session.completed").empty());
  EXPECT_EQ(toasts.size(), 1u);

  // Desktop input 29 s before, with a 30 s threshold: the desktop is in use, no device notice.
  host::desktop_input_stamp(*core_);
  *unix_ms += 29'000;
  clock_->advance(2s);
  pump("s", "\x1b]9;while typing\x07");
  EXPECT_TRUE(of_type(paired.drain(), "session.completed").empty());
  EXPECT_EQ(toasts.size(), 2u);
  // 30 s after the input the window has passed.
  *unix_ms += 1'000;
  clock_->advance(2s);
  pump("s", "\x1b]9;later\x07");
  completed = of_type(paired.drain(), "session.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["body"], "later");
  EXPECT_FALSE(completed[0]["title"].is_null());

  // The window is capped at 60 s: threshold 120 s, input 70 s before, the notice goes out.
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.store.state.settings.completion_notice_threshold_ms = 120000;
  }
  host::desktop_input_stamp(*core_);
  *unix_ms += 70'000;
  clock_->advance(2s);
  pump("s", "\x1b]9;capped\x07");
  EXPECT_EQ(of_type(paired.drain(), "session.completed").size(), 1u);
  sink = saved;
}

}  // namespace
}  // namespace pellora::pump_test
