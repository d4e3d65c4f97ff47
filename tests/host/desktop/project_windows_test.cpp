// Which window shows a project: the reused window with its auto tabs, the project's own window, a
// fresh one with its tries, the quiet background window, and the current window brought forward.
#include <functional>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop_ops_fixture.h"
#include "host/core/host_slots.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/desktop/project_windows.h"
#include "host/link/desktop_client.h"

namespace pellora::desktop_ops_test {
namespace {

using namespace std::chrono_literals;

// Adds what window tests need on top of the shared fixture: pauses that are recorded instead of
// slept, shortcuts that put windows, tabs and the setting directly into the state, and readers
// that return copies taken under the lock.
class ProjectWindowsTest : public DesktopOpsTest {
 public:
  void SetUp() override {
    DesktopOpsTest::SetUp();
    // The callback captures this fixture, so TearDown has to remove it before the object goes
    // away.
    sessions::project_windows_set_pause([this](std::chrono::milliseconds d) { pauses_.push_back(d); });
  }
  void TearDown() override {
    sessions::project_windows_set_pause(nullptr);
    DesktopOpsTest::TearDown();
  }
  // A failed creation is reported and yields an empty Project, since a function with a return
  // value cannot use the ASSERT macros.
  state::Project project(const std::string& rel) {
    auto p = sessions::projects_create(*core_, make_dir(rel).string(), "");
    EXPECT_TRUE(p.has_value());
    return p ? *p : state::Project{};
  }
  // A window has two sides that must agree: the link holds which windows are open, and the
  // registry holds which project each one shows. focused also makes the label the current one.
  void bind(const std::string& label, const std::string& project_id, bool focused) {
    link_->set_window(label, true);
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& reg = core_->desktop_state.windows;
    host::windows_rebind_label(reg, label, project_id);
    if (focused) host::windows_set_current(reg, label);
  }
  void tab(const std::string& id, const std::string& project_id, bool auto_opened) {
    // Runs before the guard below is made, because add_session takes the same lock. It fills only
    // the sessions map, so the id is added to session_order here.
    add_session(id, project_id);
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.session_order.push_back(id);
    core_->desktop_state.sessions.at(id).auto_opened = auto_opened;
  }
  bool live(const std::string& id) {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.sessions.count(id) != 0;
  }
  host::DesktopWindowRegistry registry() {
    host::NamedGuard guard(core_->desktop_state_lock);
    // Returned by value, so a test can look through it without the lock; it does not follow later
    // changes.
    return core_->desktop_state.windows;
  }
  void setting(bool on) {
    host::NamedGuard guard(core_->desktop_state_lock);
    // Writes the saved setting alone. The set_open_projects_in_new_windows operation also acts on
    // open windows, which tests using this shortcut do not want.
    core_->desktop_state.store.state.settings.open_projects_in_new_windows = on;
  }
  // The window operations sent to a label, by name.
  std::vector<std::string> ops_of(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& msg : link_->window_messages()) {
      const auto* w = std::get_if<wire::HostMsg::Window>(&msg.msg);
      if (w == nullptr || w->label != label) continue;
      for (const auto& op : w->ops) {
        // Flattens all messages for the label into one list in sending order. An operation of a
        // kind not named here adds nothing to the list.
        std::visit(
            [&](const auto& o) {
              using O = std::decay_t<decltype(o)>;
              if constexpr (std::is_same_v<O, wire::WindowOp::Unminimize>) out.push_back("unminimize");
              if constexpr (std::is_same_v<O, wire::WindowOp::Show>) out.push_back("show");
              if constexpr (std::is_same_v<O, wire::WindowOp::Focus>) out.push_back("focus");
              if constexpr (std::is_same_v<O, wire::WindowOp::Destroy>) out.push_back("destroy");
              if constexpr (std::is_same_v<O, wire::WindowOp::SetTitle>) out.push_back("setTitle " + o.title);
            },
            op.op);
      }
    }
    return out;
  }
  std::vector<std::chrono::milliseconds> pauses_;
};

// Runs the same switch from project a to b twice. With a host origin all three tabs stay; with a
// user origin only "auto" closes, because "typed" was not auto-opened and "mine" belongs to b, the
// project being entered.
TEST_F(ProjectWindowsTest, TheReusedWindowClosesOnlyTheUntouchedTabsOfTheProjectItLeaves) {
  const auto a = project("a");
  const auto b = project("b");
  struct Case {
    std::uint8_t origin;
    bool auto_tab_closed;
  };
  for (const Case c : {Case{host::kOriginHost, false}, Case{host::kOriginUser, true}}) {
    SCOPED_TRACE(static_cast<int>(c.origin));
    // Needed on each pass, as the first one leaves "client" showing b.
    bind("client", a.id, true);
    tab("auto", a.id, true);
    tab("typed", a.id, false);
    tab("mine", b.id, true);
    const auto before = link_->window_messages().size();
    EXPECT_EQ(sessions::ensure_project_window(*core_, b.id, true, "client", c.origin).value(), "client");
    EXPECT_EQ(live("auto"), !c.auto_tab_closed);
    EXPECT_TRUE(live("typed"));
    EXPECT_TRUE(live("mine"));
    const auto reg = registry();
    EXPECT_EQ(reg.project_by_label.at("client"), b.id);
    EXPECT_EQ(reg.origin_by_label.at("client"), c.origin);
    EXPECT_EQ(reg.current_project, b.id);
    EXPECT_GT(link_->window_messages().size(), before);
    // No window was opened, so the switch really reused "client".
    EXPECT_TRUE(link_->opens().empty());
    // The ids are used again on the next pass. These calls take the lock themselves, so they come
    // before the guard.
    remove_session("auto");
    remove_session("typed");
    remove_session("mine");
    host::NamedGuard guard(core_->desktop_state_lock);
    // remove_session leaves session_order alone; without this the next pass would list each id
    // twice.
    core_->desktop_state.session_order.clear();
  }
  // Four operations for each pass. The title is set before the window is brought forward, and
  // closing a tab or not makes no difference to the window messages.
  EXPECT_EQ(ops_of("client"), (std::vector<std::string>{
                                  "setTitle b — Pellora", "unminimize", "show", "focus",
                                  "setTitle b — Pellora", "unminimize", "show", "focus"}));
}

// Separates two kinds of failure: a build that claims success without a window is tried again, up
// to three times, while a reported error is passed on after a single try. Neither may leave a
// label in the registry.
TEST_F(ProjectWindowsTest, FreshWindowsAreTriedThreeTimesAndFailuresForgetTheirLabel) {
  const auto p = project("p");
  setting(true);
  struct Case {
    std::string name;
    std::function<Expected<host::OpenedWindow>(const wire::OpenWindow&)> answer;
    std::size_t opens;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no native window", [](const wire::OpenWindow&) -> Expected<host::OpenedWindow> {
         // The answer is a success, but no window is added to the link, so each try ends without
         // one.
         return host::OpenedWindow{true};
       },
       3,
       "no window opened after 3 attempts: the last build reported success but produced no native "
       "window"},
      {"failed", [](const wire::OpenWindow&) -> Expected<host::OpenedWindow> {
         return unexpected("the web view could not start");
       },
       1, "the web view could not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    // The link's list of opens keeps growing over both cases, so only the entries after this point
    // belong to the current one.
    const auto opens_before = link_->opens().size();
    link_->set_open_answer(c.answer);
    auto shown = sessions::ensure_project_window(*core_, p.id, true, std::nullopt, host::kOriginUser);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), c.error);
    const auto opens = link_->opens();
    // Stops the test on a wrong count, before the labels and pauses are judged by it.
    ASSERT_EQ(opens.size() - opens_before, c.opens);
    std::set<std::string> labels;
    for (std::size_t i = opens_before; i < opens.size(); ++i) {
      labels.insert(opens[i].label);
      EXPECT_EQ(opens[i].label.rfind("terminal-", 0), 0u);
      EXPECT_EQ(opens[i].title, "p — Pellora");
      EXPECT_TRUE(opens[i].focus);
      EXPECT_TRUE(opens[i].visible);
    }
    // The set is as large as the number of tries only if each try used a label of its own.
    EXPECT_EQ(labels.size(), c.opens);
    // Pauses lie between tries, not after the last: three tries give two pauses of 400 ms, and one
    // try gives none.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(c.opens - 1, 400ms));
    EXPECT_TRUE(registry().project_by_label.empty());
  }
}

TEST_F(ProjectWindowsTest, WithTheSettingOnEachProjectHasItsOwnWindow) {
  const auto a = project("a");
  const auto b = project("b");
  bind("client", a.id, true);
  // Goes through the operation rather than the setting helper, because its effect on open windows
  // is tested further down.
  ASSERT_TRUE(call("set_open_projects_in_new_windows", json{{"enabled", true}}).has_value());

  // A window of its own, placed by the default geometry.
  auto fresh = sessions::ensure_project_window(*core_, b.id, true, "client", host::kOriginUser);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(link_->opens().size(), 1u);
  const auto opened = link_->opens().back();
  EXPECT_EQ(opened.label, *fresh);
  // No geometry has been stored in this test, so the size is the default and the position is left
  // empty.
  EXPECT_EQ(opened.placement, (wire::Placement{{1320.0, 820.0}, std::nullopt, false}));
  EXPECT_EQ(registry().project_by_label.at(*fresh), b.id);
  // "client" was offered as the window to use but keeps its own project while the setting is on.
  EXPECT_EQ(registry().project_by_label.at("client"), a.id);

  // Again: surfaced, not retitled.
  EXPECT_EQ(sessions::ensure_project_window(*core_, b.id, true, "client", host::kOriginUser).value(), *fresh);
  EXPECT_EQ(ops_of(*fresh), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(link_->opens().size(), 1u);

  // Turning it off from "client" destroys the other window.
  ASSERT_TRUE(call("set_open_projects_in_new_windows", json{{"enabled", false}}).has_value());
  EXPECT_EQ(ops_of(*fresh).back(), "destroy");
  // The window that made the call is spared, and nothing earlier in the test sent it an operation
  // either.
  EXPECT_TRUE(ops_of("client").empty());
}

TEST_F(ProjectWindowsTest, TheQuietFormOpensOnlyWithTheSettingOnAndAWindowOpen) {
  const auto a = project("a");
  const auto b = project("b");
  struct Case {
    bool setting;
    bool window_open;
    bool opens;
  };
  // The order matters, since nothing unbinds a window: "client", bound in the second case, is
  // still there for the third. In the first case the link already has "client", but the registry
  // does not yet list it as showing a project.
  for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true}}) {
    SCOPED_TRACE(fmt::format("setting {} window {}", c.setting, c.window_open));
    setting(c.setting);
    if (c.window_open) bind("client", a.id, true);
    const auto before = link_->opens().size();
    // Opening nothing is also a success, so the number of opens is what tells the cases apart.
    ASSERT_TRUE(sessions::ensure_project_window_quiet(*core_, b.id).has_value());
    ASSERT_EQ(link_->opens().size() - before, c.opens ? 1u : 0u);
    if (c.opens) {
      const auto opened = link_->opens().back();
      // The new window is visible but must not disturb the user: it takes no focus, may not
      // maximize, and does not become the current window.
      EXPECT_FALSE(opened.focus);
      EXPECT_FALSE(opened.may_maximize);
      EXPECT_TRUE(opened.visible);
      EXPECT_EQ(registry().origin_by_label.at(opened.label), host::kOriginHost);
      EXPECT_NE(registry().current_label, opened.label);
      // Once: the project has its window now.
      ASSERT_TRUE(sessions::ensure_project_window_quiet(*core_, b.id).has_value());
      EXPECT_EQ(link_->opens().size() - before, 1u);
    }
  }
}

// Follows windows_show_current through its three situations: a window exists and is brought
// forward, none is left and one is built for the last project, and no app is connected so nothing
// happens.
TEST_F(ProjectWindowsTest, ShowWindowAfterTheLastWindowClosedBuildsOne) {
  const auto p = project("p");
  bind("client", p.id, true);
  host::windows_show_current(*core_);
  EXPECT_EQ(ops_of("client"), (std::vector<std::string>{"unminimize", "show", "focus"}));
  link_->set_window("client", false);
  // The link and the registry are told separately; with only one of them updated the two would
  // disagree about whether "client" exists.
  sessions::window_closed_unregister(*core_, "client");
  host::windows_show_current(*core_);
  ASSERT_EQ(link_->opens().size(), 1u);
  EXPECT_EQ(link_->opens().back().title, "p — Pellora");
  // The project outlives its window: after the unregistering it is still known which one to show.
  EXPECT_EQ(registry().project_by_label.at(link_->opens().back().label), p.id);

  // No app: nothing.
  link_->set_connected(false);
  host::windows_show_current(*core_);
  EXPECT_EQ(link_->opens().size(), 1u);
  // Without an app the call still succeeds, with "headless" in place of a window label, and the
  // project is remembered as the pinned one.
  EXPECT_EQ(sessions::ensure_project_window(*core_, p.id, true, std::nullopt, host::kOriginUser).value(),
            "headless");
  EXPECT_EQ(registry().pinned_project, p.id);
}

TEST_F(ProjectWindowsTest, AnUnfocusedReopenEntryStaysUnfocused) {
  const auto p = project("p");
  // The fixture starts with "client" open; closing it leaves the reopen entry as the only source
  // of a window.
  link_->set_window("client", false);
  // The false in the entry is what has to reach the open request as focus, and it also rules out
  // maximizing.
  host::desktop_client_connected(core_, {}, {wire::ReopenWindow{p.id, false}}, std::nullopt);
  ASSERT_EQ(link_->opens().size(), 1u);
  EXPECT_FALSE(link_->opens().back().focus);
  EXPECT_FALSE(link_->opens().back().may_maximize);
  EXPECT_NE(registry().current_label, link_->opens().back().label);
}

// The tab added here has the default status "running", so opening its project must leave the
// session count at one.
TEST_F(ProjectWindowsTest, OpenProjectStartsAnAutoTabOnlyWithoutARunningSession) {
  const auto a = project("a");
  bind("client", a.id, true);
  tab("running", a.id, false);
  ASSERT_TRUE(call("open_project", json{{"projectId", a.id}, {"cols", 80}, {"rows", 24}}).has_value());
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.sessions.size(), 1u);
  }
  EXPECT_EQ(call("open_project", json{{"projectId", "nope"}, {"cols", 80}, {"rows", 24}}).error(),
            "Project not found.");
}

TEST_F(ProjectWindowsTest, GeometrySamplesAreKeptAndProposedToNewWindows) {
  // Returns a copy made under the lock; it is empty until a first sample has been kept.
  auto stored = [&] {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.store.state.window_geometry;
  };
  struct Case {
    std::string name;
    wire::ObservedWindow sample;
    std::optional<state::WindowGeometry> after;
  };
  // The samples build on each other, so their order counts. A maximized window with nothing stored
  // keeps its position but takes the default 1320 x 820 instead of 3000 x 2000. The scaled one is
  // divided by 1.5: 30, 60, 1500, 900 become 20, 40, 1000, 600. A minimized window changes
  // nothing. A scale of 0 is treated as 1, so 600 x 400 is stored as it is.
  const std::vector<Case> cases = {
      {"maximized with nothing stored", {false, true, 10, 20, 3000, 2000, 1.0},
       state::WindowGeometry{10, 20, 1320, 820, true}},
      {"scaled", {false, false, 30, 60, 1500, 900, 1.5}, state::WindowGeometry{20, 40, 1000, 600, false}},
      {"minimized", {true, false, 0, 0, 10, 10, 1.0}, state::WindowGeometry{20, 40, 1000, 600, false}},
      {"small", {false, false, 0, 0, 600, 400, 0.0}, state::WindowGeometry{0, 0, 600, 400, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::window_geometry_observe(*core_, c.sample);
    EXPECT_EQ(stored(), c.after);
  }
  // A stored 600 x 400 is proposed at the least size.
  EXPECT_EQ(sessions::window_placement_for_open(*core_, true),
            (wire::Placement{{680.0, 560.0}, std::array<double, 2>{0.0, 0.0}, false}));
}

}  // namespace
}  // namespace pellora::desktop_ops_test
