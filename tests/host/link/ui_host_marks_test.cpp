// A real `pellora --host` with its keeper and bash reads the marks the shell prints: a progress
// report reaches the window's taskbar, and a long command that finishes while no window is open
// becomes a toast on the desktop's notification server (a dbusmock fake on a private bus).

#include <fcntl.h>
#include <sys/stat.h>

#include "private_bus.h"
#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

bool is_event(const json& j, const char* name) {
  return j.is_object() && j.value("t", "") == "event" && j.value("event", "") == name;
}

class UiHostMarks : public UiHostTest {
 protected:
  void write(AppProcess& app, const std::string& session, const std::string& text) {
    EXPECT_TRUE(app.send(
        call_line(std::nullopt, "write_session", {{"sessionId", session}, {"data", text}}).dump()));
  }
  // Calls `op` and waits for its reply; whether it succeeded.
  // Waits until the session's data frames from now on hold `text`.
  bool wait_text(AppProcess& app, const std::string& session, const std::string& text) {
    std::string got;
    return app.until([&](const json& j) {
      if (!j.is_object() || !j.contains("data") || j["data"]["sessionId"] != session) return false;
      got += j["data"]["text"].get<std::string>();
      return got.find(text) != std::string::npos;
    }).has_value();
  }
  bool call(AppProcess& app, std::uint64_t id, const std::string& op, json args) {
    if (!app.send(call_line(id, op, std::move(args)).dump())) return false;
    auto reply = app.reply(id);
    EXPECT_TRUE(reply && (*reply)["err"].is_null()) << op << ": " << (reply ? reply->dump() : "no reply");
    return reply && (*reply)["err"].is_null();
  }
};

TEST_F(UiHostMarks, AProgressReportReachesTheWindowsTaskbar) {
  start_host();
  AppProcess& app = link_app_shown("launch");
  const auto session = answering_session(app, "ready");
  ASSERT_FALSE(session.id.empty()) << host_log();

  // The report stands while the command runs; back at the prompt an idle session drops it.
  write(app, session.id, "printf '\\e]9;4;1;50\\a'; sleep 2\r");
  auto pushed = app.until([&](const json& j) {
    return is_event(j, "desktop-taskbar") && j["payload"]["sessionId"] == session.id &&
           j["payload"]["taskbar"].value("state", "") == "value";
  });
  ASSERT_TRUE(pushed) << testing::PrintToString(app.seen()) << host_log();
  EXPECT_EQ((*pushed)["payload"]["taskbar"]["progress"], 50) << pushed->dump();
  auto taskbar = app.until([](const json& j) {
    return j.is_object() && j.value("t", "") == "taskbar" && j["label"] == "client";
  });
  ASSERT_TRUE(taskbar) << host_log();
  EXPECT_EQ((*taskbar)["state"], 1) << taskbar->dump();
  EXPECT_EQ((*taskbar)["progress"], 50) << taskbar->dump();
}

TEST_F(UiHostMarks, ALongCommandFinishedWithNoWindowIsAToast) {
  if (!test_support::bus_fakes_available()) GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
  test_support::PrivateBus bus;
  ASSERT_NE(bus.bus(), nullptr);
  ASSERT_TRUE(bus.start_mock({"--template", "notification_daemon"}, "org.freedesktop.Notifications"));
  start_host(1, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  AppProcess& app = link_app_shown("launch");
  const auto session = answering_session(app, "ready");
  ASSERT_FALSE(session.id.empty()) << host_log();
  const std::string project = current_project(app);
  ASSERT_TRUE(call(app, 20, "rename_project", {{"projectId", project}, {"name", "Web"}}));
  ASSERT_TRUE(call(app, 21, "rename_session", {{"sessionId", session.id}, {"title", "build"}}));
  ASSERT_TRUE(call(app, 22, "set_completion_notice_threshold", {{"thresholdMs", 5000}}));

  // `sleep 6` waits at a gate (a program reading a FIFO) until the window is gone, so the run ends
  // with no window open; the shell reports the command line as typed.
  const std::string gate = folders_.base() + "/gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write(app, session.id,
        fmt::format("sleep() {{ head -n 1 '{}' >/dev/null; command sleep \"$@\"; }}\r", gate));
  write(app, session.id, "sleep 6\r");
  ASSERT_TRUE(wait_text(app, session.id, "sleep 6\r\n")) << host_log();
  app.kill9();
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "the desktop client left", 1))
      << host_log();

  // The write end opens once the gate's reader has opened it.
  int fd = -1;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(fd, 0) << "the shell never read the gate\n" << host_log();
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);

  const char* path = "/org/freedesktop/Notifications";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::string> notifies;
  while ((notifies = bus.calls(path, "Notify")).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(notifies.size(), 1U) << host_log();
  EXPECT_NE(notifies[0].find("<'Pellora'>, <uint32 0>, <''>, <'Web - build'>, <'sleep 6 finished'>"),
            std::string::npos)
      << notifies[0];
}

}  // namespace
}  // namespace pellora::ui_test
