// Replay end to end: a real `pellora --host` with its keeper and bash, the app's loop on the
// virtual shell as the window "client". What a window gets when it attaches again (as a reload
// does) must give a fresh terminal the screen that the first attach and the output frames since
// gave it; alternate-screen output overwritten meanwhile is left out. The screens are compared by
// the replay harness's Node.js script on the front end's terminal (tests/replay/same_screen.mjs).

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <fstream>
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
using Emitted = app::VirtualShell::Emitted;

// Node.js and the installed npm packages, which the screen comparison needs.
bool node_ready() {
  return std::system("command -v node >/dev/null 2>&1") == 0 &&
         std::ifstream(std::string(PELLORA_SOURCE_DIR) + "/node_modules/@xterm/headless/package.json")
             .good();
}

nlohmann::json segment_list(const nlohmann::json& record) { return record.at("segments"); }

std::size_t segment_bytes(const nlohmann::json& segments) {
  std::size_t n = 0;
  for (const auto& s : segments) n += s.at("data").get_ref<const std::string&>().size();
  return n;
}

class ReplayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!node_ready()) GTEST_SKIP() << "Node.js or the npm packages are missing (run deps/node.sh).";
  }
  void TearDown() override {
    for (auto& host : hosts_) host.kill();
    host_main_test::kill_processes_inside(folders_.base());
  }

  app::CallOutcome call(const std::string& name, nlohmann::json args) {
    auto done = std::make_shared<std::promise<app::CallOutcome>>();
    app::dispatch_command(commands_, kLabel, name, std::move(args),
                          [done](app::CallOutcome o) { done->set_value(std::move(o)); });
    auto future = done->get_future();
    if (future.wait_for(60s) != std::future_status::ready) return app::CallOutcome(unexpected("no answer"));
    return future.get();
  }

  // Starts the host through the app's loop and makes a 100 x 30 bash session in the window's
  // project; its id.
  std::string start_session() {
    EXPECT_TRUE(app::save_client_dont_ask_file(app::client_settings_path()));
    app::LoopOptions o;
    o.dont_ask = nullptr;
    o.launch_host = [this](bool replace) -> Expected<pid_t> {
      std::vector<std::string> args{"--host", "--keep-environment"};
      if (replace) args.insert(args.begin(), "--replace");
      hosts_.push_back(host_main_test::start_pellora(folders_, args));
      return hosts_.back().pid();
    };
    o.probe_owner = nullptr;
    run_.shell.add_window(kLabel, true);
    o.build = ui_test::build_of_executable(keeper_test::pellora_exe(), kVersion);
    run_.start(std::move(o));
    if (!run_.shell.wait_emitted([](const Emitted& e) { return e.payload.value("state", "") == "connected"; })) {
      ADD_FAILURE() << "The app did not connect.\n" << keeper_test::read_file(folders_.headless_log());
      return "";
    }
    const std::string project = window_project();
    if (project.empty()) {
      ADD_FAILURE() << "The window has no project.";
      return "";
    }
    auto session = call("create_session",
                        {{"projectId", project}, {"shellId", nullptr}, {"cols", 100}, {"rows", 30}});
    if (!session) {
      ADD_FAILURE() << session.error();
      return "";
    }
    return (*session)["id"];
  }

  // The window's project once the host has bound the window; empty if it never does. The host
  // binds an app's windows on its blocking pool after accepting it, while the app's calls are
  // already being read: a page attaches once the state shows its project.
  std::string window_project() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto view = call("get_state", nlohmann::json::object());
      // Before the window is bound the state's current project is the empty text.
      if (view && view->contains("currentProjectId") && (*view)["currentProjectId"].is_string() &&
          !(*view)["currentProjectId"].get_ref<const std::string&>().empty()) {
        return (*view)["currentProjectId"];
      }
      last = view ? view->dump() : view.error();
      std::this_thread::sleep_for(50ms);  // polled: the binding sends no event of its own
    }
    ADD_FAILURE() << "The window was never bound to a project; the last state: " << last;
    return "";
  }

  nlohmann::json attach(const std::string& id) {
    auto record = call("attach_session", {{"sessionId", id}, {"cols", 100}, {"rows", 30}, {"claim", true}});
    if (!record) {
      ADD_FAILURE() << record.error();
      return nlohmann::json{{"segments", nlohmann::json::array()}, {"endOffset", 0}};
    }
    return *record;
  }

  void type(const std::string& id, const std::string& data) {
    auto typed = call("write_session", {{"sessionId", id}, {"data", data}});
    ASSERT_TRUE(typed) << typed.error();
  }

  // The window's output of the session from `from` on, in order, cut at `from`; how far it reaches.
  std::string output_from(const std::string& id, std::uint64_t from, std::uint64_t& end) const {
    std::string out;
    end = from;
    for (const Emitted& e : run_.shell.emitted()) {
      if (e.event != "desktop-data" || e.label != kLabel || e.payload.value("sessionId", "") != id) continue;
      const std::uint64_t offset = e.payload["offset"];
      const std::string& data = e.payload["data"].get_ref<const std::string&>();
      if (offset + data.size() <= end) continue;
      if (offset > end) break;  // a gap: not yet in order
      out.append(data, static_cast<std::size_t>(end - offset), std::string::npos);
      end = offset + data.size();
    }
    return out;
  }

  // Waits until the output from `from` holds `needle`, or reaches `upto`.
  bool wait_output(const std::string& id, std::uint64_t from, const std::string& needle,
                   std::uint64_t upto = UINT64_MAX) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::uint64_t end = 0;
      const std::string out = output_from(id, from, end);
      if ((!needle.empty() && out.find(needle) != std::string::npos) || end >= upto) return true;
      run_.shell.wait_emitted(
          [&](const Emitted& e) {
            return e.event == "desktop-data" && e.payload.value("sessionId", "") == id &&
                   e.payload.value("offset", std::uint64_t{0}) >= end;
          },
          5s);
    }
    return false;
  }

  // Whether the two replays give a fresh terminal the same screen; the difference otherwise.
  std::string same_screen(const nlohmann::json& expected, const nlohmann::json& actual, bool normal) {
    const std::string file = folders_.base() + "/screens.json";
    {
      std::ofstream out(file);
      out << nlohmann::json{{"expected", expected}, {"actual", actual}, {"normal", normal}}.dump();
    }
    const std::string report = folders_.base() + "/screens.txt";
    const std::string command = "node '" + std::string(PELLORA_SOURCE_DIR) +
                                "/tests/replay/same_screen.mjs' '" + file + "' > '" + report + "' 2>&1";
    const int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "the screens differ: " + keeper_test::read_file(report);
  }

  static constexpr const char* kLabel = "client";
  HostFolders folders_;
  host_main_test::EnvOverride env_{folders_};
  std::deque<keeper_test::Process> hosts_;
  LoopRun run_;
  app::CommandContext commands_{&run_.link, run_.prompt, run_.shell, run_.blocking, nullptr};
};

TEST_F(ReplayEndToEnd, AReloadOfVimPagingGetsACompactedReadOfTheSameScreen) {
  const std::string id = start_session();
  ASSERT_FALSE(id.empty());
  const nlohmann::json first = attach(id);
  const std::uint64_t e1 = first["endOffset"];

  const std::string file = folders_.base() + "/pages.txt";
  type(id, "seq -f 'line %g of the paging test' 1 20000 > '" + file + "'; vim -u NONE -i NONE -n '" +
               file + "'\r");
  ASSERT_TRUE(wait_output(id, e1, "line 1 of the paging test"));
  // Each key after the redraw of the last: vim shows the cursor again when a redraw is done.
  const auto press = [&](const std::string& key) {
    std::uint64_t end = 0;
    output_from(id, e1, end);
    type(id, key);
    return wait_output(id, end, "\x1b[?25h");
  };
  ASSERT_TRUE(press("G"));
  ASSERT_TRUE(press("gg"));
  for (int page = 0; page < 200; ++page) ASSERT_TRUE(press("\x06")) << "page " << page;

  // The window attaches again with no offset, as a reload does.
  const nlohmann::json second = attach(id);
  const std::uint64_t e2 = second["endOffset"];
  ASSERT_TRUE(wait_output(id, e1, "", e2));
  std::uint64_t end = 0;
  std::string frames = output_from(id, e1, end);
  frames.resize(static_cast<std::size_t>(e2 - e1));

  const nlohmann::json expected = nlohmann::json::array(
      {segment_list(first), nlohmann::json::array({{{"cols", 100}, {"rows", 30}, {"data", frames}}})});
  EXPECT_EQ(same_screen(expected, nlohmann::json::array({segment_list(second)}), true), "");
  const double ratio = static_cast<double>(segment_bytes(second["segments"])) / static_cast<double>(e2);
  std::printf("replay: the reload read keeps %.3f of %llu bytes\n", ratio,
              static_cast<unsigned long long>(e2));
  EXPECT_LT(ratio, 1.0);
}

TEST_F(ReplayEndToEnd, AnAttachAfterThreeMegabytesOfRedrawsGetsTheSameAlternateScreen) {
  const std::string id = start_session();
  ASSERT_FALSE(id.empty());
  const nlohmann::json first = attach(id);
  const std::uint64_t e1 = first["endOffset"];

  type(id, "python3 '" + std::string(PELLORA_SOURCE_DIR) +
               "/tests/replay/agent_redraw.py' --bytes 3000000; echo redraws-$((6*7))\r");
  ASSERT_TRUE(wait_output(id, e1, "redraws-42"));

  const nlohmann::json second = attach(id);
  const std::uint64_t e2 = second["endOffset"];
  ASSERT_GT(e2 - e1, 3000000u);
  ASSERT_TRUE(wait_output(id, e1, "", e2));
  std::uint64_t end = 0;
  std::string frames = output_from(id, e1, end);
  frames.resize(static_cast<std::size_t>(e2 - e1));

  // The retained text was trimmed: the alternate screen survives through the saved segments.
  const nlohmann::json expected = nlohmann::json::array(
      {segment_list(first), nlohmann::json::array({{{"cols", 100}, {"rows", 30}, {"data", frames}}})});
  EXPECT_EQ(same_screen(expected, nlohmann::json::array({segment_list(second)}), false), "");
  EXPECT_LT(segment_bytes(second["segments"]), e2 - e1);
}

TEST_F(ReplayEndToEnd, AfterTheHostIsKilledTheOldStreamGetsAFullReadOfTheSameScreen) {
  const std::string id = start_session();
  ASSERT_FALSE(id.empty());
  const nlohmann::json first = attach(id);
  const std::uint64_t e1 = first["endOffset"];
  const std::string old_stream = first["streamId"];

  // Well inside the keeper's 4 MiB ring.
  type(id, "python3 '" + std::string(PELLORA_SOURCE_DIR) +
               "/tests/replay/agent_redraw.py' --frames 60; echo frames-$((6*7)); PS1='fra''mes> '\r");
  // The prompt after the command is drawn before the reads: readline prints nothing more until a key.
  ASSERT_TRUE(wait_output(id, e1, "frames> "));
  const nlohmann::json before = attach(id);
  const std::uint64_t e2 = before["endOffset"];
  ASSERT_TRUE(wait_output(id, e1, "", e2));
  std::uint64_t end = 0;
  std::string frames = output_from(id, e1, end);
  frames.resize(static_cast<std::size_t>(e2 - e1));

  // The host killed: the keeper starts a host again, which takes the session back from the ring.
  ::kill(hosts_.front().pid(), SIGKILL);
  ASSERT_TRUE(run_.shell.wait_emitted([](const Emitted& e) { return e.payload.value("state", "") == "lost"; }));
  ASSERT_TRUE(run_.shell.wait_call("reload")) << keeper_test::read_file(folders_.headless_log());
  const std::string bound = window_project();
  ASSERT_FALSE(bound.empty()) << "The new host never bound the window.";
  auto again = call("attach_session", {{"sessionId", id}, {"cols", 100}, {"rows", 30}, {"claim", true},
                                       {"fromOffset", e2}, {"fromStream", old_stream}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE((*again)["streamId"], old_stream);
  EXPECT_FALSE(again->contains("startOffset"));

  const nlohmann::json expected = nlohmann::json::array(
      {segment_list(first), nlohmann::json::array({{{"cols", 100}, {"rows", 30}, {"data", frames}}})});
  EXPECT_EQ(same_screen(expected, nlohmann::json::array({segment_list(*again)}), true), "");
}

}  // namespace
}  // namespace pellora::app_test
