#pragma once
// The real-host tests' parts: the stand-in app as a child process (lines in, frames out as lines),
// calls written as lines, and a fixture that starts `pellora --host` on private folders and links
// stand-in apps to it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_fixture.h"
#include "line_child.h"
#include "pellora/version.h"
#include "ui_client.h"

extern char** environ;

namespace pellora::ui_test {

using json = nlohmann::json;
using host_main_test::HostFolders;
using keeper_test::Process;

inline const std::vector<std::string> kHostArgs = {"--host", "--keep-environment"};

// The stand-in app as a child process: lines in through a pipe, frames out as lines.
class AppProcess : public host_main_test::LineChild {
 public:
  explicit AppProcess(const std::string& socket_path) : LineChild({UI_TEST_CLIENT, socket_path}) {}

  bool send(const std::string& line) { return send_line(line); }
  bool send(const wire::ClientMsg& msg) { return send(wire::to_json_text(msg)); }
  // Lines until one satisfies `pred` (which sees the parsed JSON, or null for a line that is not);
  // that line, or nothing.
  std::optional<json> until(const std::function<bool(const json&)>& pred,
                            std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto l = line(std::max(left, 1ms));
      if (!l) return std::nullopt;
      seen_.push_back(*l);
      json j = json::parse(*l, nullptr, false);
      if (j.is_discarded()) j = json(*l);
      if (pred(j)) return j;
    }
  }
  std::optional<json> reply(std::uint64_t id, std::chrono::milliseconds timeout = 30s) {
    return until([id](const json& j) { return j.is_object() && j.value("t", "") == "reply" && j["id"] == id; },
                 timeout);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::vector<std::string> seen_;
};

inline json call_line(std::optional<std::uint64_t> id, const std::string& op, json args) {
  return json{{"t", "call"}, {"id", id ? json(*id) : json(nullptr)}, {"op", op}, {"label", "client"},
              {"args", std::move(args)}};
}

class UiHostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    apps_.clear();
    for (auto& host : hosts_) host.kill();
    hosts_.clear();
    host_main_test::kill_processes_inside(folders_.base());
  }

  std::string socket_path() const {
    return fmt::format("{}/pellora-ui-{}", folders_.link_folder(), ::geteuid());
  }
  std::string host_log() const { return keeper_test::read_file(folders_.headless_log()); }

  // Starts a host (with `extra_env` added to its environment) and waits until it serves the UI
  // socket `count` times in its log.
  Process& start_host(std::size_t serving = 1, const std::vector<std::string>& extra_env = {}) {
    hosts_.push_back(host_main_test::start_pellora(folders_, kHostArgs, extra_env));
    EXPECT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-ui-", serving, 60s))
        << host_log();
    return hosts_.back();
  }

  wire::Hello hello(const std::string& reason = "launch") {
    wire::Hello h = hello_with(build_of_executable(keeper_test::pellora_exe(), kVersion),
                               {{"client", true, std::nullopt}});
    h.reason = reason;
    return h;
  }

  // The log of the host that serves the UI socket now: from its "serving" line on.
  std::string serving_host_log() const {
    const std::string log = host_log();
    const auto at = log.rfind("serving pellora-ui-");
    return at == std::string::npos ? std::string() : log.substr(at);
  }

  // Waits until the serving host has said of every app it accepted that it left. The host empties
  // the app's slot before it says so; an app linked after this must be accepted at once.
  bool wait_apps_gone(std::chrono::milliseconds timeout = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string log = serving_host_log();
      if (host_main_test::count_of(log, "the desktop client left with ") >=
          host_main_test::count_of(log, "): accepted")) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // A new stand-in app that said hello and was accepted. Every app the host accepted before has
  // been reported gone first: the link is tried once, and a busy refusal fails the test.
  AppProcess& link_app(const std::string& reason = "launch") {
    EXPECT_TRUE(wait_apps_gone()) << "an earlier app was never reported gone\n" << host_log();
    apps_.push_back(std::make_unique<AppProcess>(socket_path()));
    AppProcess& app = *apps_.back();
    EXPECT_TRUE(app.send(wire::ClientMsg{hello(reason)}));
    auto welcome = app.until([](const json& j) { return j.is_object() && j.value("t", "") == "welcome"; });
    if (!welcome || (*welcome)["accepted"] != true) {
      ADD_FAILURE() << "no app linked: " << (welcome ? welcome->dump() : std::string("no welcome")) << "\n"
                    << host_log();
    }
    return app;
  }

  // A new linked app once the host has bound its window to a project and retitled it, as a real app
  // waits for before it attaches its terminals, and has done with the app's arrival (which may
  // retitle the window again, with whatever name the project has by then).
  AppProcess& link_app_shown(const std::string& reason) {
    AppProcess& app = link_app(reason);
    EXPECT_TRUE(app.until([](const json& j) {
      return j.is_object() && j.value("t", "") == "window" && j["label"] == "client";
    })) << host_log();
    EXPECT_TRUE(wait_arrivals_settled()) << host_log();
    return app;
  }

  // Waits until the serving host has settled the arrival of every app it accepted.
  bool wait_arrivals_settled(std::chrono::milliseconds timeout = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string log = serving_host_log();
      if (host_main_test::count_of(log, "the desktop client's windows are settled") >=
          host_main_test::count_of(log, "): accepted")) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The project the app's window shows, once the host has bound one (get_state, asked again until
  // it names one).
  std::string current_project(AppProcess& app) {
    for (std::uint64_t id = 900; id < 950; ++id) {
      EXPECT_TRUE(app.send(call_line(id, "get_state", json::object()).dump()));
      auto state = app.reply(id);
      if (!state || !(*state)["err"].is_null()) break;
      const json& view = (*state)["ok"];
      if (view.contains("currentProjectId") && view["currentProjectId"].is_string() &&
          !view["currentProjectId"].get<std::string>().empty()) {
        return view["currentProjectId"];
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no project\n" << host_log();
    return "";
  }

  // A new 80x24 session of the default shell in `project` (call id `id`); its record, or null.
  // The host's first session starts its keeper from a fresh copy of this large program, which on a
  // loaded machine takes tens of seconds before the reply.
  json create_session(AppProcess& app, const std::string& project, std::uint64_t id) {
    EXPECT_TRUE(app.send(call_line(id, "create_session",
                                   {{"projectId", project}, {"shellId", nullptr}, {"cols", 80}, {"rows", 24}})
                             .dump()));
    auto created = app.reply(id, 90s);
    if (!created || !(*created)["err"].is_null()) {
      ADD_FAILURE() << (created ? created->dump() : "no reply");
      return nullptr;
    }
    return (*created)["ok"];
  }
  // Attaches "client" to the session at 80x24 with the grid claimed (call id `id`), from a stream
  // position when one is given; the reply's "ok", or null.
  json attach(AppProcess& app, const std::string& session, std::uint64_t id,
              std::optional<std::pair<std::string, std::uint64_t>> from = std::nullopt) {
    json args{{"sessionId", session}, {"cols", 80}, {"rows", 24}, {"claim", true}};
    if (from) {
      args["fromStream"] = from->first;
      args["fromOffset"] = from->second;
    }
    EXPECT_TRUE(app.send(call_line(id, "attach_session", std::move(args)).dump()));
    auto attached = app.reply(id);
    if (!attached || !(*attached)["err"].is_null()) {
      ADD_FAILURE() << (attached ? attached->dump() : "no reply");
      return nullptr;
    }
    return (*attached)["ok"];
  }

  // A new session in the app's current project, attached, that has answered
  // `echo <word>-$((6*7))`: its id and the stream offset just past the answer.
  struct AnsweringSession {
    std::string id;
    std::uint64_t next = 0;
  };
  AnsweringSession answering_session(AppProcess& app, const std::string& word);

  HostFolders folders_;
  std::deque<Process> hosts_;
  std::vector<std::unique_ptr<AppProcess>> apps_;
};

// Data frames of one session for "client" until `text` has come, checking that each starts where the
// previous ended; the offset just past the last.
inline std::uint64_t read_output_until(AppProcess& app, const std::string& session, std::uint64_t from,
                                const std::string& text, std::string* all = nullptr) {
  std::uint64_t next = from;
  std::string got;
  auto done = app.until([&](const json& j) {
    if (!j.is_object() || !j.contains("data")) return false;
    const json& d = j["data"];
    if (d["label"] != "client" || d["sessionId"] != session) return false;
    EXPECT_EQ(d["offset"].get<std::uint64_t>(), next) << "a gap or an overlap";
    const std::string chunk = d["text"];
    next = d["offset"].get<std::uint64_t>() + chunk.size();
    got += chunk;
    return got.find(text) != std::string::npos;
  });
  EXPECT_TRUE(done) << "no " << text << " in " << got;
  if (all) *all = got;
  return next;
}

inline UiHostTest::AnsweringSession UiHostTest::answering_session(AppProcess& app, const std::string& word) {
  const std::string project = current_project(app);
  if (project.empty()) return {};
  const json created = create_session(app, project, 2);
  if (!created.is_object()) return {};
  const std::string session = created["id"];
  const json attached = attach(app, session, 3);
  if (!attached.is_object()) return {};
  const std::string command = fmt::format("echo {}-$((6*7))\r", word);
  EXPECT_TRUE(app.send(call_line(std::nullopt, "write_session", {{"sessionId", session}, {"data", command}}).dump()));
  return {session, read_output_until(app, session, attached["endOffset"], word + "-42")};
}

}  // namespace pellora::ui_test
