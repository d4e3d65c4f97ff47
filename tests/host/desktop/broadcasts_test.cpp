// Who receives which push: windows by registration and by what they show, devices by
// authentication and by what they attached; and a project's taskbar button.
#include "desktop_ops_fixture.h"
#include "host/remote/remote_clients.h"
#include "host/desktop/desktop_broadcasts.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/core/host_core.h"

namespace pellora::desktop_ops_test {
namespace {

using namespace std::chrono_literals;

// Adds helpers for both receiving ends: pushes to windows are read back from the events recorded
// by the link, pushes to devices from the receiver that connecting returns.
class BroadcastsTest : public DesktopOpsTest {
 public:
  state::Project project(const std::string& rel) {
    // A failed create is recorded as a test failure and an empty project is returned, so the
    // missing result is never dereferenced. The ASSERT macros cannot be used in a function that
    // returns a value.
    auto p = sessions::projects_create(*core_, make_dir(rel).string(), "");
    EXPECT_TRUE(p.has_value());
    return p ? *p : state::Project{};
  }
  // A window receives pushes only when it is both open on the link and registered in the desktop
  // state, so this does both. The registration changes shared state and needs the lock.
  void bind(const std::string& label, const std::string& project_id) {
    link_->set_window(label, true);
    host::NamedGuard guard(core_->desktop_state_lock);
    sessions::resolve_window_project(core_->desktop_state, {label, false, project_id});
  }
  std::vector<host::RecordingDesktopLink::Event> events_of(const std::string& name) {
    std::vector<host::RecordingDesktopLink::Event> out;
    for (auto& e : link_->events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  // Everything queued for a device so far, as JSON.
  static std::vector<json> drain(sessions::Receiver<std::string>& rx) {
    // Messages are taken off the queue, so a later drain of the same receiver returns only what
    // arrived in between.
    std::vector<json> out;
    while (auto text = rx.try_recv()) out.push_back(json::parse(*text));
    return out;
  }
};

TEST_F(BroadcastsTest, StateGoesToRegisteredOpenWindowsAndAuthenticatedDevices) {
  const auto p = project("p");
  const auto q = project("q");
  bind("client", p.id);
  bind("terminal-2", q.id);
  link_->set_window("stray", true);  // open, never registered
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    host::windows_rebind_label(core_->desktop_state.windows, "ghost", "p-none");  // not open
  }
  auto device = remote::remote_client_connect(*core_, "c1");
  remote::remote_client_authenticate(*core_, "c1", "dev1");
  // c2 connects but never authenticates, so its queue has to stay empty.
  auto stranger = remote::remote_client_connect(*core_, "c2");

  sessions::broadcast_desktop_state(*core_);
  std::map<std::string, std::string> views;
  // Each window gets its own view with its own current project. A push to "stray" or "ghost" would
  // add a key here and break the comparison below.
  for (const auto& e : events_of("desktop-state")) views[e.label] = e.payload["currentProjectId"];
  EXPECT_EQ(views, (std::map<std::string, std::string>{{"client", p.id}, {"terminal-2", q.id}}));

  auto got = drain(device);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "snapshot");
  // A device gets the whole snapshot with both created projects, not the view of one window.
  EXPECT_EQ(got[0]["snapshot"]["projects"].size(), 2u);
  EXPECT_TRUE(drain(stranger).empty());
}

TEST_F(BroadcastsTest, SessionPushesReachTheirRecipients) {
  const auto p = project("p");
  const auto q = project("q");
  bind("client", p.id);
  bind("terminal-2", q.id);
  add_session("s1", p.id);
  add_session("s2", p.id);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    // Only "client" attaches s1, and nobody attaches s2. That separates pushes meant for attached
    // receivers from those meant for all.
    host::windows_add_to_set(core_->desktop_state.windows, "client", "s1");
  }
  auto watcher = remote::remote_client_connect(*core_, "c1");
  remote::remote_client_authenticate(*core_, "c1", "dev1");
  remote::remote_client_set_attached(*core_, "c1", "s1", true);
  auto other = remote::remote_client_connect(*core_, "c2");
  remote::remote_client_authenticate(*core_, "c2", "dev2");
  auto anonymous = remote::remote_client_connect(*core_, "c3");
  // c3 is attached but not authenticated, which must not be enough for either push.
  remote::remote_client_set_attached(*core_, "c3", "s1", true);

  // The values are offset, columns and rows in that order, as the payloads below show.
  core_->road.broadcast_session_grid(*core_, "s1", wire::GridEpoch{42, 100, 30});
  auto grids = events_of("desktop-grid");
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].label, "client");
  // Parsed JSON is compared, so key order does not matter. The window payload carries no type,
  // since the event name already tells it; the device message has to carry one.
  EXPECT_EQ(grids[0].payload, json::parse(R"({"cols":100,"offset":42,"rows":30,"sessionId":"s1"})"));
  auto to_watcher = drain(watcher);
  ASSERT_EQ(to_watcher.size(), 1u);
  EXPECT_EQ(to_watcher[0],
            json::parse(R"({"type":"session.grid","sessionId":"s1","cols":100,"rows":30,"offset":42})"));
  EXPECT_TRUE(drain(other).empty());

  // Activity goes wider than the grid. It reaches "terminal-2", which shows another project, and
  // dev2, which attached nothing.
  core_->road.broadcast_session_activity(*core_, "s2", {state::Activity::Active, "2026-01-01T00:00:00+00:00"});
  std::set<std::string> labels;
  for (const auto& e : events_of("desktop-activity")) labels.insert(e.label);
  EXPECT_EQ(labels, (std::set<std::string>{"client", "terminal-2"}));
  // The grid message was drained earlier, so the one counted here is the activity.
  EXPECT_EQ(drain(watcher).size(), 1u);
  EXPECT_EQ(drain(other).size(), 1u);
  EXPECT_TRUE(drain(anonymous).empty());
}

TEST_F(BroadcastsTest, ProjectTaskbarFollowsTheLatestBusySessionElseTheMostUrgent) {
  const auto p = project("p");
  bind("client", p.id);
  add_session("busy", p.id);
  add_session("failed", p.id);
  auto shown = std::make_shared<std::vector<std::optional<state::TaskbarProgress>>>();
  // The sink is reached without a core, so it is not tied to this test's core. The captured shared
  // pointer keeps the list alive for as long as the sink is installed.
  sessions::taskbar_button_sink() = [shown](host::HostCore&, const std::string& label,
                                            const std::optional<state::TaskbarProgress>& s) {
    EXPECT_EQ(label, "client");
    shown->push_back(s);
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Returns a reference into the session map, so callers hold the desktop state lock while they
  // use it.
  auto tracker = [&](const std::string& id) -> stream::TaskbarTracker& {
    return core_->desktop_state.sessions.at(id).taskbar_tracker;
  };
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    tracker("busy").busy = true;
    tracker("busy").last_busy_at = t0;
    tracker("failed").reported = state::TaskbarState::Error;
    tracker("failed").progress = 40;
  }
  // The busy session decides here, although the other one reports an error at 40.
  core_->road.push_project_taskbar(*core_, p.id);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    // A default tracker is neither busy nor has it ever been, so the error of the other session is
    // now the most urgent state.
    tracker("busy") = {};
  }
  core_->road.push_project_taskbar(*core_, p.id);
  {
    // The later of two busy sessions decides, even when it shows nothing.
    host::NamedGuard guard(core_->desktop_state_lock);
    // At t0 + 1s this session is the later one. Its busy flag is off and it reports nothing, so
    // the button is cleared even though "failed" still holds its error.
    tracker("busy").last_busy_at = t0 + 1s;
    tracker("failed").last_busy_at = t0;
  }
  core_->road.push_project_taskbar(*core_, p.id);
  // With its window closed, the fourth push has no button to reach, which is why only three values
  // are expected.
  link_->set_window("client", false);
  core_->road.push_project_taskbar(*core_, p.id);

  ASSERT_EQ(shown->size(), 3u);
  EXPECT_EQ((*shown)[0], (state::TaskbarProgress{state::TaskbarState::Indeterminate, 0}));
  EXPECT_EQ((*shown)[1], (state::TaskbarProgress{state::TaskbarState::Error, 40}));
  EXPECT_FALSE((*shown)[2].has_value());
  // An empty sink replaces the test's own, so later pushes no longer run its label check.
  sessions::taskbar_button_sink() = [](host::HostCore&, const std::string&,
                                       const std::optional<state::TaskbarProgress>&) {};
}

}  // namespace
}  // namespace pellora::desktop_ops_test
