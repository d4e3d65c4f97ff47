// A real `pellora --host` with its keeper, spoken to by the stand-in app, which answers every window
// the host asks for as built: opening projects reuses the app's window or builds one per project,
// closes only the untouched terminals the window leaves, and the host stops when asked.

#include <filesystem>
#include <string>
#include <vector>

#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

// What the host asked of the app while one call ran.
struct CallOutcome {
  json reply;
  std::vector<json> opens;                       // the "window" records of the open requests
  std::vector<std::pair<std::string, json>> ops;  // (label, op) in the order they came
  // The op names sent to one label.
  std::vector<std::string> op_names(const std::string& label) const {
    std::vector<std::string> out;
    for (const auto& [l, op] : ops) {
      if (l == label) out.push_back(op.value("op", ""));
    }
    return out;
  }
};

// Sends the call and reads until its reply, answering each open request with a built window.
CallOutcome call_answering_opens(AppProcess& app, std::uint64_t id, const std::string& op, json args) {
  CallOutcome out;
  EXPECT_TRUE(app.send(call_line(id, op, std::move(args)).dump()));
  auto reply = app.until([&](const json& j) {
    if (!j.is_object()) return false;
    const std::string t = j.value("t", "");
    if (t == "open") {
      out.opens.push_back(j["window"]);
      EXPECT_TRUE(app.send(json{{"t", "opened"},
                                {"request", j["request"]},
                                {"label", j["window"]["label"]},
                                {"outcome", "window"}}
                               .dump()));
    } else if (t == "window") {
      for (const auto& one : j["ops"]) out.ops.emplace_back(j["label"], one);
    }
    return t == "reply" && j["id"] == id;
  });
  EXPECT_TRUE(reply) << op;
  if (reply) {
    out.reply = *reply;
    EXPECT_TRUE(out.reply["err"].is_null()) << op << ": " << out.reply.dump();
  }
  return out;
}

class UiHostWindows : public UiHostTest {
 protected:
  std::uint64_t next_id_ = 100;
  CallOutcome call(AppProcess& app, const std::string& op, json args) {
    return call_answering_opens(app, next_id_++, op, std::move(args));
  }
  json view(AppProcess& app) { return call(app, "get_state", json::object()).reply["ok"]; }
  // The project created at a new folder of that name (its window is "client"); its id.
  std::string project_at(AppProcess& app, const std::string& name) {
    const std::string path = folders_.base() + "/" + name;
    std::filesystem::create_directories(path);
    auto made = call(app, "create_project_at", {{"path", path}, {"cols", 80}, {"rows", 24}});
    return made.reply["ok"].value("id", "");
  }
  // The ids of the running sessions of a project, from the app's view.
  std::vector<std::string> running(AppProcess& app, const std::string& project) {
    std::vector<std::string> out;
    const json state = view(app);
    for (const auto& s : state["sessions"]) {
      if (s["projectId"] == project && s["status"] == "running") out.push_back(s["id"]);
    }
    return out;
  }
  CallOutcome open(AppProcess& app, const std::string& project) {
    return call(app, "open_project", {{"projectId", project}, {"cols", 80}, {"rows", 24}});
  }
};

TEST_F(UiHostWindows, ProjectsOpenInTheReusedWindowOrEachInItsOwn) {
  start_host();
  AppProcess& app = link_app_shown("launch");
  ASSERT_FALSE(current_project(app).empty());

  // Four projects; only D keeps its first terminal.
  const std::string a = project_at(app, "Alder");
  const std::string b = project_at(app, "Birch");
  const std::string c = project_at(app, "Cedar");
  const std::string d = project_at(app, "Dogwood");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty() || d.empty());
  for (const auto& p : {a, b, c}) {
    for (const auto& s : running(app, p)) call(app, "close_session", {{"sessionId", s}});
    ASSERT_TRUE(running(app, p).empty());
  }

  // One window, reused: A gets a terminal of its own, untouched, which B's arrival closes.
  open(app, a);
  const auto auto_tab = running(app, a);
  ASSERT_EQ(auto_tab.size(), 1u) << view(app)["sessions"].dump();
  const auto to_b = open(app, b);
  EXPECT_EQ(to_b.op_names("client"), (std::vector<std::string>{"setTitle", "unminimize", "show", "focus"}));
  ASSERT_FALSE(to_b.ops.empty());
  EXPECT_EQ(to_b.ops.front().second.value("title", ""), "Birch \u2014 Pellora");
  EXPECT_TRUE(to_b.opens.empty());
  EXPECT_TRUE(running(app, a).empty());
  EXPECT_EQ(view(app)["currentProjectId"], b);

  // A typed-into terminal survives the window leaving its project.
  open(app, a);
  const auto typed = running(app, a);
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_NE(typed, auto_tab);
  call(app, "write_session", {{"sessionId", typed[0]}, {"data", "echo typed\r"}});
  open(app, b);
  EXPECT_EQ(running(app, a), typed);

  // A window per project: C, without a terminal, gets one and a quiet unfocused window for it,
  // which is then surfaced.
  call(app, "set_open_projects_in_new_windows", {{"enabled", true}});
  const auto to_c = open(app, c);
  ASSERT_EQ(to_c.opens.size(), 1u) << to_c.reply.dump();
  const json quiet = to_c.opens[0];
  const std::string c_label = quiet["label"];
  EXPECT_EQ(c_label.rfind("terminal-", 0), 0u) << c_label;
  EXPECT_EQ(quiet["title"], "Cedar \u2014 Pellora");
  EXPECT_EQ(quiet["focus"], false);
  EXPECT_EQ(quiet["mayMaximize"], false);
  EXPECT_EQ(quiet["visible"], true);
  EXPECT_EQ(to_c.op_names(c_label), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(to_c.op_names("client").empty());
  EXPECT_EQ(running(app, c).size(), 1u);

  // D has a terminal and no window: a focused window at the default placement.
  const auto to_d = open(app, d);
  ASSERT_EQ(to_d.opens.size(), 1u) << to_d.reply.dump();
  const json fresh = to_d.opens[0];
  const std::string d_label = fresh["label"];
  EXPECT_EQ(d_label.rfind("terminal-", 0), 0u) << d_label;
  EXPECT_NE(d_label, c_label);
  EXPECT_EQ(fresh["focus"], true);
  EXPECT_EQ(fresh["mayMaximize"], true);
  EXPECT_EQ(fresh["placement"],
            (json{{"size", {1320.0, 820.0}}, {"position", nullptr}, {"maximized", false}}));
  EXPECT_EQ(running(app, d).size(), 1u);

  // Back to one window: both built windows are destroyed, the calling one stays.
  const auto off = call(app, "set_open_projects_in_new_windows", {{"enabled", false}});
  EXPECT_EQ(off.op_names(c_label), std::vector<std::string>{"destroy"});
  EXPECT_EQ(off.op_names(d_label), std::vector<std::string>{"destroy"});
  EXPECT_TRUE(off.op_names("client").empty());
}

TEST_F(UiHostWindows, StopHostRepliesAndTheHostExitsCleanly) {
  Process& host = start_host();
  AppProcess& app = link_app_shown("launch");
  const auto stopped = call(app, "stop_host", nullptr);
  EXPECT_EQ(stopped.reply["ok"], nullptr);
  EXPECT_EQ(host.wait(60s), std::optional<int>(0)) << host_log();
}

}  // namespace
}  // namespace pellora::ui_test
