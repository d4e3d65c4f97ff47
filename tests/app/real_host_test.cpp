// The connection loop and the command layer against a real `pellora --host` with its keeper and
// shell: a missing host is started, a page command reaches a shell, and a killed host comes back.

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_commands.h"
#include "app/client_settings.h"
#include "host_fixture.h"
#include "loop_fixture.h"
#include "pellora/version.h"
#include "ui_client.h"

namespace pellora::app_test {
namespace {

using host_main_test::HostFolders;

class RealHostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& host : hosts_) host.kill();
    host_main_test::kill_processes_inside(folders_.base());
  }

  // Calls a page command and waits for its outcome.
  app::CallOutcome call(const std::string& label, const std::string& name, nlohmann::json args) {
    auto done = std::make_shared<std::promise<app::CallOutcome>>();
    app::dispatch_command(commands_, label, name, std::move(args),
                          [done](app::CallOutcome o) { done->set_value(std::move(o)); });
    auto future = done->get_future();
    if (future.wait_for(60s) != std::future_status::ready) return app::CallOutcome(unexpected("no answer"));
    return future.get();
  }

  HostFolders folders_;
  host_main_test::EnvOverride env_{folders_};
  std::deque<keeper_test::Process> hosts_;
  LoopRun run_;
  app::CommandContext commands_{&run_.link, run_.prompt, run_.shell, run_.blocking, nullptr};
};

TEST_F(RealHostTest, AMissingHostIsStartedAndAPaneTypesIntoItsShell) {
  // The user chose not to be asked.
  ASSERT_TRUE(app::save_client_dont_ask_file(app::client_settings_path()));
  app::LoopOptions o;
  o.dont_ask = nullptr;
  o.launch_host = [this](bool replace) -> Expected<pid_t> {
    std::vector<std::string> args{"--host", "--keep-environment"};
    if (replace) args.insert(args.begin(), "--replace");
    hosts_.push_back(host_main_test::start_pellora(folders_, args));
    run_.note("launch");
    return hosts_.back().pid();
  };
  o.probe_owner = nullptr;
  run_.shell.add_window("client", true);
  // The app is the test program here: it speaks for the built `pellora`.
  o.build = ui_test::build_of_executable(keeper_test::pellora_exe(), kVersion);
  run_.start(std::move(o));
  ASSERT_TRUE(run_.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "connected"; }))
      << keeper_test::read_file(folders_.headless_log());
  EXPECT_EQ(run_.states(), (std::vector<std::string>{"connecting", "starting", "connected"}));
  for (const auto& e : run_.shell.emitted()) {
    if (e.event == "host-connection") {
      EXPECT_EQ(e.payload["dontAsk"], true);
    }
  }

  // The host binds the app's window to a project.
  const std::string label = "client";
  std::string project;
  for (int i = 0; i < 200 && project.empty(); ++i) {
    auto view = call(label, "get_state", nlohmann::json::object());
    ASSERT_TRUE(view) << view.error();
    if (view->contains("currentProjectId") && (*view)["currentProjectId"].is_string()) {
      project = (*view)["currentProjectId"];
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_FALSE(project.empty()) << keeper_test::read_file(folders_.headless_log());
  auto session = call(label, "create_session", {{"projectId", project}, {"shellId", nullptr}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(session) << session.error();
  const std::string id = (*session)["id"];
  auto attached = call(label, "attach_session", {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"claim", true}});
  ASSERT_TRUE(attached) << attached.error();
  auto typed = call(label, "write_session", {{"sessionId", id}, {"data", "echo pellora-$((6*7))\r"}});
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->is_null());
  std::string seen;
  auto answer = run_.shell.wait_emitted([&](const auto& e) {
    if (e.event != "desktop-data" || e.label != label) return false;
    return e.payload["data"].template get<std::string>().find("pellora-42") != std::string::npos;
  });
  EXPECT_TRUE(answer);

  // The host killed: the app sees it lost, the keeper starts a host again and the views reload.
  const pid_t first_host = hosts_.front().pid();
  ::kill(first_host, SIGKILL);
  ASSERT_TRUE(run_.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "lost"; }));
  EXPECT_TRUE(run_.shell.wait_call("reload")) << keeper_test::read_file(folders_.headless_log());
  auto again = call(label, "get_state", nlohmann::json::object());
  EXPECT_TRUE(again) << (again ? "" : again.error());
}

}  // namespace
}  // namespace pellora::app_test
