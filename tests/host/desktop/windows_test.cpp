// The window registry's reactions to the app's reports, the current project's fallbacks, the
// active session and the pending focus request with its 30 s life.
#include "desktop_ops_fixture.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/core/host_core.h"

namespace pellora::desktop_ops_test {
namespace {

using namespace std::chrono_literals;

// Checks how the window registry follows what the app reports, mostly by calling the session
// functions and comparing the registry before and after. A test usually creates projects on disk,
// binds window labels to them as a Hello would, triggers a report or call, and then reads a copy
// of the registry. Functions given the whole core are called without the desktop state lock held,
// while those given the desktop state itself run under a guard taken by the test. The link stands
// in for the app, so a test decides which windows exist, whether the app is connected and how it
// answers an open.
class WindowsTest : public DesktopOpsTest {
 public:
  // A failed creation marks the test as failed but lets it run on with a default project.
  state::Project project(const std::string& rel) {
    auto p = sessions::projects_create(*core_, make_dir(rel).string(), "");
    EXPECT_TRUE(p.has_value());
    return p ? *p : state::Project{};
  }
  // The returned project is the one the registry settled on, which can differ from the reported
  // one. The link learns of the window first, so the label already exists there when the project
  // is resolved.
  std::optional<state::Project> bind(const std::string& label, std::optional<std::string> project,
                                     bool focused) {
    link_->set_window(label, true);
    host::NamedGuard guard(core_->desktop_state_lock);
    return sessions::resolve_window_project(core_->desktop_state, {label, focused, std::move(project)});
  }
  // Returns a copy taken under the lock, so expectations can look at it after the lock is
  // released.
  host::DesktopWindowRegistry registry() {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.windows;
  }
};

// Compares the current window and project, both directions of the label and project mapping, and
// the focused labels. The pinned project and the active sessions are not compared.
bool same_registry(const host::DesktopWindowRegistry& a, const host::DesktopWindowRegistry& b) {
  return a.current_label == b.current_label && a.current_project == b.current_project &&
         a.project_by_label == b.project_by_label && a.label_by_project == b.label_by_project &&
         a.focused_labels == b.focused_labels;
}

TEST_F(WindowsTest, ReportsAboutUnknownLabelsChangeNothing) {
  const auto p = project("p");
  const auto q = project("q");
  // Only "client" reports focus, so it is the current window until "terminal-2" is marked focused
  // further down.
  bind("client", p.id, true);
  bind("terminal-2", q.id, false);
  const auto before = registry();
  sessions::window_mark_focused(*core_, "stranger");
  sessions::window_mark_blurred(*core_, "stranger");
  sessions::window_closed_unregister(*core_, "stranger");
  EXPECT_TRUE(same_registry(registry(), before));

  // The same reports about a known label do take effect: focus makes it the current window and
  // brings its project along, while "client" stays registered for the first project.
  sessions::window_mark_focused(*core_, "terminal-2");
  EXPECT_EQ(registry().current_label, "terminal-2");
  EXPECT_EQ(registry().current_project, q.id);
  EXPECT_TRUE(sessions::window_has_focus(*core_, "terminal-2"));
  sessions::window_mark_blurred(*core_, "terminal-2");
  EXPECT_FALSE(sessions::window_has_focus(*core_, "terminal-2"));
  EXPECT_EQ(sessions::window_label_for_project(*core_, p.id), "client");
}

TEST_F(WindowsTest, ClosingTheOnlyWindowKeepsItsProjectCurrent) {
  const auto p = project("p");
  bind("client", p.id, true);
  sessions::window_closed_unregister(*core_, "client");
  // The copy is taken before the guard below, because registry() acquires the same lock itself.
  const auto reg = registry();
  EXPECT_FALSE(reg.current_label.has_value());
  EXPECT_EQ(reg.current_project, p.id);
  EXPECT_TRUE(reg.project_by_label.empty());
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_EQ(sessions::current_project_or_fallback(core_->desktop_state).value().id, p.id);
}

TEST_F(WindowsTest, ClosingAWindowRetiresItsUnusedTransientProject) {
  // The id outlives the inner block, which ends the guard before bind() takes the lock again.
  std::string transient_id;
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    transient_id = sessions::transient_project_create(core_->desktop_state, make_dir("t").string()).value().id;
  }
  bind("client", transient_id, true);
  sessions::window_closed_unregister(*core_, "client");
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_EQ(core_->desktop_state.transient_projects.count(transient_id), 0u);
}

TEST_F(WindowsTest, AHelloWithAGoneProjectGetsTheCurrentOne) {
  const auto p = project("p");
  const auto q = project("q");
  // "gone" has the latest date but has exited, so it does not count. Of the two running sessions,
  // "new" from January 2 beats "old" from January 1, which makes q the fallback.
  add_session("old", p.id, "2026-01-01T00:00:00+00:00");
  add_session("new", q.id, "2026-01-02T00:00:00+00:00");
  add_session("gone", p.id, "2026-01-03T00:00:00+00:00", "exited");
  // No current project: the newest running session's project.
  auto bound = bind("client", std::string("deleted"), false);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->id, q.id);
  // Its registered project wins over what a later Hello reports.
  EXPECT_EQ(bind("client", p.id, true)->id, q.id);
  // The second Hello reported focus, so the window became current even though the project it named
  // was passed over.
  EXPECT_EQ(registry().current_label, "client");
}

TEST_F(WindowsTest, PendingFocusIsHandedOutOnceToItsWindowWithin30s) {
  sessions::windows_set_pending_focus(*core_, "B", "p", "s1", true);
  // Asking from another window yields null and leaves the request in place, as B still receives it
  // afterwards.
  EXPECT_EQ(call("take_focus_session", nullptr, "A").value(), json(nullptr));
  // One millisecond short of the 30 s life, so the request is still valid; the next one is aged by
  // exactly 30 s and is already expired.
  advance(29'999ms);
  auto taken = call("take_focus_session", nullptr, "B");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, json::parse(R"({"projectId":"p","pull":true,"sessionId":"s1"})"));
  EXPECT_EQ(call("take_focus_session", nullptr, "B").value(), json(nullptr));

  sessions::windows_set_pending_focus(*core_, "B", "p", "s2", false);
  advance(30s);
  EXPECT_FALSE(sessions::windows_take_pending_focus(*core_, "B").has_value());

  // There is a single pending request, not one per window: the one for A replaces the one for B,
  // so B gets nothing.
  sessions::windows_set_pending_focus(*core_, "B", "p", "s3", false);
  sessions::windows_set_pending_focus(*core_, "A", "p", "s4", false);
  EXPECT_FALSE(sessions::windows_take_pending_focus(*core_, "B").has_value());
  EXPECT_EQ(sessions::windows_take_pending_focus(*core_, "A"),
            (sessions::FocusHandoff{"p", "s4", false}));
}

TEST_F(WindowsTest, ActiveSessionIsSetAndClearedWithABroadcastEachTime) {
  const auto p = project("p");
  bind("client", p.id, true);
  add_session("s1", p.id);
  // Counted after the setup, so the difference at the end covers only the set and the clear.
  const auto before = state_events("client");
  ASSERT_TRUE(call("set_active_session", {{"sessionId", "s1"}}).has_value());
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.windows.active_session.at("client"), "s1");
    EXPECT_EQ(core_->desktop_state.selected_sessions.at(p.id), "s1");
  }
  // Without a sessionId the call clears the window's active session.
  ASSERT_TRUE(call("set_active_session").has_value());
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.windows.active_session.count("client"), 0u);
  }
  EXPECT_EQ(state_events("client") - before, 2u);
}

TEST_F(WindowsTest, AProjectWindowIsTheCurrentWindowOrHeadless) {
  const auto p = project("p");
  const auto q = project("q");
  // With no app linked there is no window to show the project in, so the answer is "headless" and
  // the project is pinned instead.
  link_->set_connected(false);
  EXPECT_EQ(sessions::ensure_project_window(*core_, p.id, true, std::nullopt, host::kOriginUser).value(),
            "headless");
  EXPECT_EQ(registry().pinned_project, p.id);

  link_->set_connected(true);
  bind("client", p.id, true);
  // The window showing p is reused: it is rebound to q and q becomes current.
  EXPECT_EQ(sessions::ensure_project_window(*core_, q.id, true, std::nullopt, host::kOriginUser).value(),
            "client");
  const auto reg = registry();
  EXPECT_EQ(reg.project_by_label.at("client"), q.id);
  EXPECT_EQ(reg.current_project, q.id);
  EXPECT_EQ(sessions::ensure_project_window(*core_, "nope", true, std::nullopt, host::kOriginUser).error(),
            "Project not found.");
}

TEST_F(WindowsTest, ALinkedAppWithoutAUsableWindowGetsAFreshOneForTheProject) {
  const auto p = project("p");
  // The app opens it: the project is shown there.
  auto shown = sessions::ensure_project_window(*core_, p.id, true, std::nullopt, host::kOriginUser);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->rfind("terminal-", 0), 0u) << *shown;
  // The prefix has 9 characters, so a generated label is 9 + 36 = 45 long.
  EXPECT_EQ(shown->size(), std::string("terminal-").size() + 36);
  const auto opens = link_->opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].label, *shown);
  EXPECT_EQ(opens[0].title, "p \u2014 Pellora");
  EXPECT_TRUE(opens[0].focus);
  EXPECT_EQ(registry().project_by_label.at(*shown), p.id);

  // The app could not build one: the open fails with the app's reason and the label is forgotten.
  const auto q = project("q");
  link_->set_open_answer([](const wire::OpenWindow&) -> Expected<host::OpenedWindow> {
    return unexpected("the window could not be built");
  });
  // Takes the first window away from the link, so it cannot be reused for q and a second open has
  // to be attempted.
  link_->set_window(*shown, false);
  const auto failed =
      sessions::ensure_project_window(*core_, q.id, true, std::nullopt, host::kOriginUser);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the window could not be built");
  // The failed attempt is recorded too, which gives the label that must no longer be registered.
  ASSERT_EQ(link_->opens().size(), 2u);
  EXPECT_EQ(registry().project_by_label.count(link_->opens()[1].label), 0u);
}

TEST_F(WindowsTest, ShowingASessionFocusesItsWindowOrStartsTheAppOnIt) {
  const auto p = project("p");
  bind("client", p.id, true);
  add_session("s1", p.id);
  // Keeps just the focus events, reduced to label and payload, so other events sent to the windows
  // do not disturb the comparison.
  auto focus_events = [&](const std::vector<host::RecordingDesktopLink::Event>& events) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e.event == "desktop-focus-session") out.push_back(json{{"label", e.label}, {"payload", e.payload}});
    }
    return out;
  };

  sessions::show_session_in_window(*core_, "path-menu", false, p.id, "s1");
  ASSERT_TRUE(link_->wait_events([&](const auto& events) { return !focus_events(events).empty(); }, 30s));
  EXPECT_EQ(focus_events(link_->events()).front(),
            json::parse(R"({"label":"client","payload":{"projectId":")" + p.id +
                        R"(","pull":false,"sessionId":"s1"}})"));
  // Besides the event, the same request is left pending for the window to take.
  EXPECT_EQ(sessions::windows_take_pending_focus(*core_, "client"), (sessions::FocusHandoff{p.id, "s1", false}));

  // No app: it is started on the session, and no window hears of it.
  link_->set_connected(false);
  const auto events_before = link_->events().size();
  sessions::show_session_in_window(*core_, "console", true, p.id, "s1");
  EXPECT_EQ(link_->launches(), (std::vector<std::optional<std::string>>{"s1"}));
  EXPECT_EQ(link_->events().size(), events_before);
}

TEST_F(WindowsTest, RetiringAShownTransientProjectNamesItsWindowAndMovesThePin) {
  const auto saved = project("saved");
  std::string transient_id;
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& ds = core_->desktop_state;
    transient_id = sessions::transient_project_create(ds, make_dir("loose").string()).value().id;
    host::windows_rebind_label(ds.windows, "client", transient_id);
    host::windows_set_pinned(ds.windows, transient_id);
  }
  // A session in the transient project keeps it from being retired; once the session is removed,
  // the same call succeeds.
  add_session("s1", transient_id);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_FALSE(sessions::retire_transient_project(core_->desktop_state, transient_id).retired);
  }
  remove_session("s1");
  host::NamedGuard guard(core_->desktop_state_lock);
  auto& ds = core_->desktop_state;
  // The result names the window that was showing the project and the project to show next, here
  // the saved one, to which the pin moves as well.
  auto out = sessions::retire_transient_project(ds, transient_id);
  EXPECT_TRUE(out.retired);
  EXPECT_EQ(out.label, "client");
  EXPECT_EQ(out.next_project, saved.id);
  EXPECT_EQ(ds.windows.pinned_project, saved.id);
  EXPECT_EQ(ds.transient_projects.count(transient_id), 0u);
  // A saved project is not retired this way, even though it has no sessions.
  EXPECT_FALSE(sessions::retire_transient_project(ds, saved.id).retired);
}

}  // namespace
}  // namespace pellora::desktop_ops_test
