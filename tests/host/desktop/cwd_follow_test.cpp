// A session follows the folder its shell reports: the record's cwd always, the project of that
// folder with the setting on, and its window along when that window has the focus.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "desktop_ops_fixture.h"
#include "host/core/named_lock.h"
#include "host/desktop/cwd_follow.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"

namespace pellora::desktop_ops_test {
namespace {

class CwdFollowTest : public DesktopOpsTest {
 protected:
  state::Project project(const std::string& rel) {
    auto p = sessions::projects_create(*core_, make_dir(rel).string(), "");
    EXPECT_TRUE(p.has_value());
    return p ? *p : state::Project{};
  }
  // Opens the window, registers it with its project, then sets focus or blur explicitly. The inner
  // scope lets go of the lock before the focus calls, which are handed the whole core.
  void bind(const std::string& label, const std::string& project_id, bool focused) {
    link_->set_window(label, true);
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      (void)sessions::resolve_window_project(core_->desktop_state, {label, focused, project_id});
    }
    if (focused) {
      sessions::window_mark_focused(*core_, label);
    } else {
      sessions::window_mark_blurred(*core_, label);
    }
  }
  void follow_setting(bool on) {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.store.state.settings.follow_working_directory = on;
  }
  // Returns a copy made under the lock, so the caller can look at it after the lock is released.
  state::TerminalSession record(const std::string& id) {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.sessions.at(id).session;
  }
  // Flattens the messages sent to one window into short words, in the order they were sent, so a
  // test can compare sequences.
  std::vector<std::string> ops_of(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& msg : link_->window_messages()) {
      const auto* w = std::get_if<wire::HostMsg::Window>(&msg.msg);
      if (w == nullptr || w->label != label) continue;
      for (const auto& op : w->ops) {
        std::visit(
            [&](const auto& o) {
              using O = std::decay_t<decltype(o)>;
              // The branches are chosen at compile time, because o.title exists only for the title
              // operation. An operation of another type adds nothing to the list.
              if constexpr (std::is_same_v<O, wire::WindowOp::Unminimize>) out.push_back("unminimize");
              if constexpr (std::is_same_v<O, wire::WindowOp::Show>) out.push_back("show");
              if constexpr (std::is_same_v<O, wire::WindowOp::Focus>) out.push_back("focus");
              if constexpr (std::is_same_v<O, wire::WindowOp::SetTitle>) out.push_back("setTitle " + o.title);
            },
            op.op);
      }
    }
    return out;
  }
};

TEST_F(CwdFollowTest, AFocusedWindowGoesAlongIntoTheFolderProject) {
  const auto p = project("p");
  const auto a = project("a");
  bind("client", p.id, true);
  add_session("s", p.id);
  follow_setting(true);
  // The reported path arrives with blanks and quotes around it. The record has to end up with the
  // bare path, and the folder's project must still be found.
  sessions::cwd_follow_apply(*core_, "s", "  \"" + (root_ / "a").string() + "\"  ");
  EXPECT_EQ(record("s").project_id, a.id);
  EXPECT_EQ(record("s").cwd, (root_ / "a").string());
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.windows.project_by_label.at("client"), a.id);
  }
  const auto ops = ops_of("client");
  const std::vector<std::string> want{"setTitle a \xE2\x80\x94 Pellora", "unminimize", "show", "focus"};
  // Binding and focusing may already have sent operations, so only the last four are compared. The
  // size check keeps end() - 4 inside the list.
  ASSERT_GE(ops.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(ops.end() - 4, ops.end()), want);
}

TEST_F(CwdFollowTest, AnUnfocusedWindowStaysAndOnlyTheSessionMoves) {
  const auto p = project("p");
  const auto a = project("a");
  bind("client", p.id, false);
  add_session("s", p.id);
  follow_setting(true);
  sessions::cwd_follow_apply(*core_, "s", (root_ / "a").string());
  EXPECT_EQ(record("s").project_id, a.id);
  // A title change would mean the window had switched project. Other operations are not ruled out.
  for (const auto& op : ops_of("client")) EXPECT_EQ(op.find("setTitle"), std::string::npos) << op;
}

TEST_F(CwdFollowTest, WithTheSettingOffOnlyTheCwdChanges) {
  const auto p = project("p");
  (void)project("a");
  bind("client", p.id, true);
  add_session("s", p.id);
  // The folder has a project of its own here, so the setting alone is what keeps the session in p.
  follow_setting(false);
  sessions::cwd_follow_apply(*core_, "s", (root_ / "a").string());
  EXPECT_EQ(record("s").project_id, p.id);
  EXPECT_EQ(record("s").cwd, (root_ / "a").string());
  // A folder that is not there changes nothing.
  sessions::cwd_follow_apply(*core_, "s", (root_ / "missing").string());
  EXPECT_EQ(record("s").cwd, (root_ / "a").string());
}

TEST_F(CwdFollowTest, PromptsInALinkedFolderAreOneChange) {
  const auto p = project("p");
  make_dir("real");
  // The shell reports the link's path while the record keeps the real folder. Comparing the two as
  // plain text would find a change at every prompt.
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  add_session("s", p.id);
  // The functions are installed into a separate table and called through it, so scan and apply can
  // be run one at a time.
  host::RoadSeams road;
  sessions::cwd_follow_road_install(road);
  // This is the OSC 7 sequence with which a shell reports its folder: a file URL with no host
  // name, ended by BEL and followed by the prompt.
  const std::string report = "\x1b]7;file://" + (root_ / "link").string() + "\x07$ ";
  int changes = 0;
  for (int prompt = 0; prompt < 50; ++prompt) {
    std::optional<std::string> found;
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      auto& live = core_->desktop_state.sessions.at("s");
      // The tail is never trimmed by the test, so each scan also sees the reports of the earlier
      // prompts.
      live.tail_text += report;
      found = road.cwd_report_scan(*core_, live);
    }
    if (found) {
      ++changes;
      // The scan hands back the path as the shell wrote it. It is the apply step that stores the
      // resolved folder.
      EXPECT_EQ(*found, (root_ / "link").string());
      // Applying happens after the scan's lock is released, with the found path held outside that
      // scope.
      road.cwd_follow_apply(*core_, "s", *found);
    }
  }
  // The first prompt moves the record to the real folder, and the other 49 then resolve to the
  // folder already stored.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(record("s").cwd, (root_ / "real").string());
  // The stored folder itself, written with a trailing slash, is no change either.
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& live = core_->desktop_state.sessions.at("s");
    // Assigning instead of appending drops the earlier reports, so the scan judges this one alone.
    live.tail_text = "\x1b]7;file://" + (root_ / "real").string() + "/\x07";
    EXPECT_FALSE(road.cwd_report_scan(*core_, live).has_value());
  }
}

}  // namespace
}  // namespace pellora::desktop_ops_test
