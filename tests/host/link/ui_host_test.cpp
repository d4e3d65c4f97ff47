// A real `pellora --host` with its keeper and bash on private folders, spoken to by the stand-in app
// (ui_test_client, a separate process): the hello, calls and their replies, session output as data
// frames at gapless offsets, ordered input, a reconnection after the app is killed, and a host killed
// and replaced.

#include <set>

#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

// From an app's death to the host's word that it left: the host only has to read the socket's end,
// so even on a loaded machine this is a small fraction of it.
constexpr auto kAppGoneNoticed = 2s;

TEST_F(UiHostTest, AnAppWorksWithSessionsAndComesBackAfterItIsKilled) {
  start_host();
  AppProcess& app = link_app();
  // The window is retitled for its project and the state follows.
  auto title = app.until([](const json& j) {
    return j.is_object() && j.value("t", "") == "window" && j["label"] == "client";
  });
  ASSERT_TRUE(title) << host_log();
  const std::string set_title = (*title)["ops"][0].value("title", "");
  EXPECT_EQ((*title)["ops"][0]["op"], "setTitle");
  EXPECT_TRUE(set_title.size() > 12 && set_title.substr(set_title.size() - 12) == " \u2014 Pellora")
      << set_title;
  ASSERT_TRUE(app.until([](const json& j) { return j.is_object() && j.value("event", "") == "desktop-state"; }));

  const std::string project = current_project(app);
  ASSERT_FALSE(project.empty());

  const json created = create_session(app, project, 2);
  ASSERT_TRUE(created.is_object());
  const std::string session = created["id"];
  EXPECT_EQ(created["projectId"], project);

  const json attached = attach(app, session, 3);
  ASSERT_TRUE(attached.is_object());
  const std::uint64_t end = attached["endOffset"];
  const std::string stream = attached["streamId"];

  // Input without an id gets no reply; its output arrives as data frames from E on, gapless.
  ASSERT_TRUE(app.send(call_line(std::nullopt, "write_session",
                                 {{"sessionId", session}, {"data", "echo pellora-$((6*7))\r"}})
                           .dump()));
  std::uint64_t next = read_output_until(app, session, end, "pellora-42");

  // 200 writes between blocking calls reach bash in order.
  std::string expected_line;
  std::uint64_t id = 10;
  for (int i = 0; i < 200; ++i) {
    if (i % 100 == 0) {
      ASSERT_TRUE(app.send(call_line(id++, "session_running_programs", {{"sessionId", session}}).dump()));
    }
    std::string piece = i == 0 ? "echo " : i == 199 ? "END\r" : fmt::format("w{:03} ", i);
    if (i > 0) expected_line += i == 199 ? "END" : fmt::format("w{:03} ", i);
    ASSERT_TRUE(app.send(call_line(std::nullopt, "write_session", {{"sessionId", session}, {"data", piece}}).dump()));
  }
  ASSERT_TRUE(app.send(call_line(id++, "session_running_programs", {{"sessionId", session}}).dump()));
  std::string ordered;
  // bash prints the words back on one line, in the order they were typed.
  next = read_output_until(app, session, next, expected_line + "\r\n", &ordered);
  // Every reply answers a call that carried an id, once; the 200 writes got none.
  std::set<std::uint64_t> answered;
  std::size_t replies = 0;
  auto count_replies = [&] {
    answered.clear();
    replies = 0;
    for (const auto& l : app.seen()) {
      json j = json::parse(l, nullptr, false);
      if (!j.is_object() || j.value("t", "") != "reply") continue;
      ++replies;
      answered.insert(j["id"].get<std::uint64_t>());
    }
    for (std::uint64_t blocking = 10; blocking < id; ++blocking) {
      if (answered.count(blocking) == 0) return false;
    }
    return true;
  };
  while (!count_replies()) {
    ASSERT_TRUE(app.until([](const json& j) { return j.is_object() && j.value("t", "") == "reply"; }));
  }
  EXPECT_EQ(replies, answered.size());
  for (std::uint64_t asked : answered) EXPECT_TRUE(asked < id || (asked >= 900 && asked < 950)) << asked;

  // The app is killed; the host lets its slot go as soon as the socket ends (not seconds later), and
  // a new app is taken at once and attaches from where the old one stopped.
  app.kill9();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_apps_gone()) << host_log();
  const auto noticed = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(noticed, kAppGoneNoticed) << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
                                      << " ms\n" << host_log();
  RecordProperty("app_gone_noticed_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  AppProcess& again = link_app_shown("reconnect");
  const json resumed = attach(again, session, 4, std::make_pair(stream, next));
  ASSERT_TRUE(resumed.is_object());
  EXPECT_EQ(resumed["startOffset"], next);
  EXPECT_EQ(resumed["streamId"], stream);
  std::string replay;
  for (const auto& seg : resumed["segments"]) replay += seg["data"].get<std::string>();
  EXPECT_EQ(replay.size(), resumed["endOffset"].get<std::uint64_t>() - next);
  EXPECT_EQ(replay.find("pellora-42"), std::string::npos) << replay;
  EXPECT_EQ(host_main_test::count_of(host_log(), "the desktop client left with 1 window(s)"), 1u) << host_log();
}

TEST_F(UiHostTest, AHostKilledHardIsReplacedByOneThatServes) {
  Process& first = start_host();
  AppProcess& app = link_app();
  ::kill(first.pid(), SIGKILL);
  ASSERT_TRUE(app.until([](const json& j) { return j == json("EOF"); }));
  start_host(2);
  AppProcess& next = link_app();
  ASSERT_TRUE(next.send(call_line(1, "get_state", json::object()).dump()));
  auto state = next.reply(1);
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["err"].is_null());
}

}  // namespace
}  // namespace pellora::ui_test
