// A real host whose app stops reading (SIGSTOP) while `yes` writes far more than the host queues for
// an app: the host cuts the app off at its queue's cap instead of growing, the woken app reads the
// end, and the next app replays in full. Runs alone: it measures the host's memory while the host
// pumps output as fast as it can.

#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

// The VmRSS of a process in KiB.
long rss_kib(pid_t pid) { return keeper_test::process_rss_kib(pid).value_or(0); }

TEST_F(UiHostTest, AStoppedAppIsCutOffBeforeTheHostGrows) {
  // The output below is a fixed 143 MiB: over twice the 64 MiB the host queues for its app, so the
  // stopped app is always cut off, and under the bound its keeper is given here, so the keeper holds
  // whatever the host has not read yet (on a busy machine, most of it) instead of letting it go.
  Process& host = start_host(1, {"PELLORA_TEST_KEEPER_OUTGOING_CAP=" + std::to_string(std::size_t{512} << 20)});
  AppProcess& app = link_app();
  const std::string project = current_project(app);
  ASSERT_FALSE(project.empty());
  const json created = create_session(app, project, 2);
  ASSERT_TRUE(created.is_object());
  const std::string session = created["id"];
  ASSERT_TRUE(attach(app, session, 3).is_object());
  const long baseline = rss_kib(host.pid());
  ASSERT_GT(baseline, 0);

  // 100 MB of "y\n" reach the terminal as 150 MB of "y\r\n". Once the first reaches the app, the
  // app stops reading: it has read at most what its pipe to this test holds beyond that.
  ASSERT_TRUE(app.send(call_line(std::nullopt, "write_session",
                                 {{"sessionId", session}, {"data", "yes | head -c 100000000\r"}})
                           .dump()));
  ASSERT_TRUE(app.until([](const json& j) {
    return j.is_object() && j.contains("data") && j["data"]["text"].get<std::string>().find("y\r\ny\r\n") != std::string::npos;
  }));
  app.signal(SIGSTOP);

  long peak = baseline;
  const auto stopped_at = std::chrono::steady_clock::now();
  const auto deadline = stopped_at + 150s;
  bool cut = false;
  while (std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, rss_kib(host.pid()));
    const std::string log = host_log();
    if (log.find(fmt::format("client pid {} stopped reading (", app.pid())) != std::string::npos) {
      cut = true;
      break;
    }
    if (log.find("lost the terminal keeper") != std::string::npos) {
      ADD_FAILURE() << "the keeper let the host go\n" << log;
      break;
    }
    // Sampled: the host's memory is watched while it fills the app's queue.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << host_log();
  RecordProperty("cut_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - stopped_at)
                                                      .count()));
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, rss_kib(host.pid()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(peak, baseline + 150 * 1024) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
  RecordProperty("rss_growth_kib", static_cast<int>(peak - baseline));

  // Woken, the app reads what was written and then the end. The write that was waiting on the app
  // when the host shut the socket down may stop inside a frame: that is the same end.
  app.signal(SIGCONT);
  const auto end = app.until(
      [](const json& j) {
        return j.is_string() && (j == json("EOF") || j == json("ERROR the stream ended inside a frame"));
      },
      60s);
  EXPECT_TRUE(end.has_value()) << (app.seen().empty() ? std::string("nothing read") : app.seen().back());

  // A new app links and gets a full replay.
  AppProcess& next = link_app_shown("reconnect");
  const json replay = attach(next, session, 4);
  ASSERT_TRUE(replay.is_object());
  EXPECT_FALSE(replay["segments"].empty());
  ASSERT_TRUE(next.send(call_line(std::nullopt, "write_session", {{"sessionId", session}, {"data", "\x03"}}).dump()));
}

}  // namespace
}  // namespace pellora::ui_test
