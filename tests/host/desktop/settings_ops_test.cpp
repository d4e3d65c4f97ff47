// The settings setters through the desktop operations: what is stored, what the view shows, the
// broadcast and the effect; and a failed save, which must leave everything as it was.
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "common/debug_log.h"
#include "common/process_flags.h"
#include "desktop_ops_fixture.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/settings_ops.h"
#include "host/road/notice_outbox.h"

namespace pellora::desktop_ops_test {
namespace {

// Drops the JSON value and keeps the error, so that the result of call() has the same type as that
// of the setters which return a Status. The table of notice cases needs one type for both.
Status<> null_or(const Expected<json>& out) {
  if (!out) return unexpected(out.error());
  return Ok{};
}

// Each setter is checked in up to four places: the settings in the saved file, the view from
// get_state, the count of broadcasts, and the live effect, such as the keep-awake switches or the
// notice outbox.
class SettingsOpsTest : public DesktopOpsTest {
 public:
  // Puts the switches and the wake counter to known values, since tests compare wakes with
  // absolute numbers. The project is created before the guard is taken, because projects_create
  // gets the whole core and is called without the lock. "bash" is the only shell profile, so any
  // other id is unknown.
  void SetUp() override {
    DesktopOpsTest::SetUp();
    auto& switches = core_->keep_awake;
    switches.allowed = false;
    switches.screen = false;
    switches.wakes = 0;
    shown_ = sessions::projects_create(*core_, make_dir("shown").string(), "").value().id;
    host::NamedGuard guard(core_->desktop_state_lock);
    sessions::ShellProfile bash;
    bash.id = "bash";
    bash.name = "Bash";
    bash.executable = "/bin/bash";
    core_->desktop_state.shells = {bash};
    // "client" shows a project, so it hears the broadcasts.
    host::windows_rebind_label(core_->desktop_state.windows, "client", shown_);
  }
  // Reads the file again on each call, so it shows what was really saved and not what is in
  // memory. It needs data/state.json to exist, so it is of no use once a test has replaced the
  // data folder with a file.
  json saved_settings() {
    std::ifstream in(root_ / "data" / "state.json");
    return json::parse(in)["settings"];
  }
  json view() { return call("get_state").value(); }

  // A program's notification for session "t" and a completed run of session "c", queued for two
  // devices, in place of whatever the outbox held.
  void queue_both_kinds() {
    {
      // The inner scope lets go of the outbox lock before the queue functions run, as they are
      // given the whole core.
      host::NamedGuard guard(core_->notice_outbox_lock);
      core_->notice_outbox.by_device.clear();
    }
    const std::vector<std::string> devices = {"dev-1", "dev-2"};
    host::notices_queue_completion(*core_, devices,
                                   {"n-t", "t", "p", "Build", "a", "b", std::string("done")});
    // The last field tells the two kinds apart: a text, "done" above, for a program's
    // notification, and nullopt for a completed run.
    host::notices_queue_completion(*core_, devices, {"n-c", "c", "p", "make", "a", "b", std::nullopt});
  }
  // "device/session" of every queued notice.
  std::set<std::string> queued() {
    std::set<std::string> out;
    host::NamedGuard guard(core_->notice_outbox_lock);
    // The outbox is keyed by device and then by session, so two devices with two sessions give
    // four entries. Collecting them in a set makes the comparison independent of the order in the
    // outbox.
    for (const auto& [device, sessions] : core_->notice_outbox.by_device) {
      for (const auto& [session, notice] : sessions) out.insert(device + "/" + session);
    }
    return out;
  }
  std::string shown_;
};

TEST_F(SettingsOpsTest, ThresholdsSnapToTheNearestStep) {
  struct Case {
    std::uint64_t asked, stored;
  };
  // 6500 lies 1500 from both 5000 and 8000, and the tie goes to the lower step. 7000 is 2000 from
  // one and 1000 from the other, so it goes up. Values beyond either end land on the last step
  // there, 5000 or 3600000, and 60000 is a step itself.
  for (const Case c : {Case{6500, 5000}, Case{7000, 8000}, Case{0, 5000}, Case{10000000, 3600000},
                       Case{60000, 60000}}) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(call("set_completion_notice_threshold", json{{"thresholdMs", c.asked}}).has_value());
    EXPECT_EQ(saved_settings()["completionNoticeThresholdMs"], c.stored);
    EXPECT_EQ(view()["completionNoticeThresholdMs"], c.stored);
  }
}

TEST_F(SettingsOpsTest, KeepAwakeSwitchesMoveTogetherAndWakeOnlyOnAChange) {
  struct Case {
    const char* op;
    bool value;
    bool device, screen;      // stored afterwards
    std::uint64_t wakes;      // counter afterwards
  };
  // The state carries over from case to case, and each switch that changes adds one wake. Screen
  // on also turns the device switch on, giving 2. Device off takes the screen with it, giving 4.
  // Device on leaves the screen off, giving 5.
  const std::vector<Case> cases = {
      {"set_keep_screen_on", true, true, true, 2},
      {"set_keep_screen_on", true, true, true, 2},  // unchanged: saved and broadcast, no wake
      {"set_keep_device_awake", false, false, false, 4},
      {"set_keep_device_awake", true, true, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.op, c.value));
    const auto before = state_events("client");
    ASSERT_TRUE(call(c.op, json{{"enabled", c.value}}).has_value());
    // The broadcast comes with each successful call, even when the value was already set; only the
    // wakes depend on a change.
    EXPECT_EQ(state_events("client"), before + 1);
    const auto stored = saved_settings();
    EXPECT_EQ(stored["keepDeviceAwake"], c.device);
    EXPECT_EQ(stored["keepScreenOn"], c.screen);
    EXPECT_EQ(core_->keep_awake.allowed.load(), c.device);
    EXPECT_EQ(core_->keep_awake.screen.load(), c.screen);
    EXPECT_EQ(core_->keep_awake.wakes.load(), c.wakes);
  }
}

TEST_F(SettingsOpsTest, DefaultShellAndSelectShell) {
  EXPECT_EQ(call("set_default_shell", json{{"shellId", "nope"}}).error(), "Shell profile not found.");
  ASSERT_TRUE(call("set_default_shell", json{{"shellId", "bash"}}).has_value());
  EXPECT_EQ(saved_settings()["defaultShellId"], "bash");
  // Without a session only the default changes; a session already on the shell stays as it is.
  EXPECT_EQ(call("select_shell", json{{"shellId", "bash"}}).value(), nullptr);
  add_session("s1", "p");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    // The session has to be on "bash" already, so that selecting it again asks for no change and
    // the call returns null.
    core_->desktop_state.sessions.at("s1").session.shell_id = "bash";
  }
  EXPECT_EQ(call("select_shell", json{{"sessionId", "s1"}, {"shellId", "bash"}}).value(), nullptr);
  EXPECT_EQ(call("select_shell", json{{"sessionId", "s1"}, {"shellId", "nope"}}).error(),
            "Shell profile not found.");
}

TEST_F(SettingsOpsTest, SchemeIdsResolveInTheirModesTable) {
  struct Case {
    std::string dark, light, stored_dark, stored_light;
  };
  // In the second case neither id fits its slot: a light scheme is asked for as the dark one, and
  // "Campbell" as the light one. Each slot then gets the iterm2 scheme of its own mode. The case
  // runs after the first, so the stored ids really have to change.
  const std::vector<Case> cases = {
      {"campbell", "one-half-light", "campbell", "one-half-light"},
      {"iterm2-light-background", "Campbell", "iterm2-dark-background", "iterm2-light-background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark + " " + c.light);
    ASSERT_TRUE(call("set_terminal_theme",
                     json{{"darkSchemeId", c.dark}, {"lightSchemeId", c.light}, {"highContrast", true}})
                    .has_value());
    const auto stored = saved_settings();
    EXPECT_EQ(stored["terminalDarkSchemeId"], c.stored_dark);
    EXPECT_EQ(stored["terminalLightSchemeId"], c.stored_light);
    EXPECT_EQ(stored["terminalHighContrast"], true);
  }
}

// Turning a kind of device notice off withdraws the notices of that kind that wait for devices, and
// nothing else; turning it on withdraws nothing.
TEST_F(SettingsOpsTest, TurningDeviceNoticesOffWithdrawsTheQueuedOnesOfThatKind) {
  using Set = std::set<std::string>;
  const Set both = {"dev-1/c", "dev-1/t", "dev-2/c", "dev-2/t"};
  struct Case {
    const char* what;
    // A function per case lets the table mix operations reached through call() with the setter for
    // completions to devices, which is called directly.
    std::function<Status<>()> set;
    const char* key;
    bool value;
    Set left;
  };
  // Desktop toasts have a switch of their own, so turning them off leaves the notices for devices
  // waiting. Only the two switches for devices withdraw anything, each its own kind: "t" for
  // programs' notifications and "c" for completions.
  const std::vector<Case> cases = {
      {"programs' notifications on", [&] { return null_or(call("set_forward_terminal_notices", json{{"enabled", true}})); },
       "forwardTerminalNotices", true, both},
      {"programs' notifications off", [&] { return null_or(call("set_forward_terminal_notices", json{{"enabled", false}})); },
       "forwardTerminalNotices", false, {"dev-1/c", "dev-2/c"}},
      {"desktop toasts off", [&] { return null_or(call("set_completion_notice_enabled", json{{"enabled", false}})); },
       "completionNoticeEnabled", false, both},
      {"completions to devices on", [&] { return sessions::settings_set_mobile_completion_notices(*core_, true); },
       "mobileCompletionNoticeEnabled", true, both},
      {"completions to devices off", [&] { return sessions::settings_set_mobile_completion_notices(*core_, false); },
       "mobileCompletionNoticeEnabled", false, {"dev-1/t", "dev-2/t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The outbox is filled anew for each case, as an earlier one may have withdrawn half of it.
    // Queuing here does not look at the settings: the third case expects "t" again although the
    // second turned its kind off.
    queue_both_kinds();
    const auto before = state_events("client");
    ASSERT_TRUE(c.set().has_value());
    EXPECT_EQ(saved_settings()[c.key], c.value);
    EXPECT_EQ(state_events("client"), before + 1);
    EXPECT_EQ(queued(), c.left);
  }
}

TEST_F(SettingsOpsTest, SyncDebugStartsItsLog) {
  ASSERT_TRUE(call("set_sync_debug", json{{"enabled", true}}).has_value());
  EXPECT_TRUE(state::sync_debug_enabled());
  EXPECT_EQ(saved_settings()["syncDebug"], true);
  // The flag belongs to the process and would outlast this test, so it is also turned off again
  // here.
  ASSERT_TRUE(call("set_sync_debug", json{{"enabled", false}}).has_value());
  EXPECT_FALSE(state::sync_debug_enabled());
}

TEST_F(SettingsOpsTest, PrefsBroadcastOnlyWhatChanged) {
  // Theme names are matched with their case: "Dark" is refused, while "dark" is accepted below.
  EXPECT_EQ(call("set_desktop_prefs", json{{"prefs", {{"theme", "Dark"}}}}).error(), "Dark is not a theme");
  struct Case {
    const char* op;
    json prefs;
    std::size_t broadcasts;
  };
  // Setting the same theme twice broadcasts once. A migration only fills in what is not stored
  // yet, so once zoom is 120, migrating 130 changes nothing and stays silent.
  const std::vector<Case> cases = {
      {"set_desktop_prefs", {{"theme", "dark"}}, 1},
      {"set_desktop_prefs", {{"theme", "dark"}}, 0},
      {"migrate_desktop_prefs", {{"zoom", 120}}, 1},
      {"migrate_desktop_prefs", {{"zoom", 130}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs.dump());
    const auto before = state_events("client");
    ASSERT_TRUE(call(c.op, json{{"prefs", c.prefs}}).has_value());
    EXPECT_EQ(state_events("client") - before, c.broadcasts);
  }
}

TEST_F(SettingsOpsTest, ResettingAScopeRestoresItsDefaultsAndTheirSwitches) {
  // Every switch away from its default, and a preference and a geometry stored.
  auto away = [&] {
    // Turning the screen switch on brings the device switch with it, so this one operation moves
    // both keep-awake switches.
    for (const char* op : {"set_keep_screen_on", "set_sync_debug"}) {
      ASSERT_TRUE(call(op, json{{"enabled", true}}).has_value()) << op;
    }
    ASSERT_TRUE(call("set_crash_reports", json{{"enabled", false}}).has_value());
    ASSERT_TRUE(call("set_desktop_prefs", json{{"prefs", {{"zoom", 150}}}}).has_value());
    host::NamedGuard guard(core_->desktop_state_lock);
    // Goes straight into the model under the lock, without a call or a save of its own.
    core_->desktop_state.store.state.window_geometry = state::WindowGeometry{1, 2, 900, 700, false};
  };
  struct Case {
    state::ResetScope scope;
    bool settings, prefs, geometry;  // put back to defaults
  };
  for (const Case c : {Case{state::ResetScope::prefs, false, true, false},
                       Case{state::ResetScope::geometry, false, false, true},
                       Case{state::ResetScope::settings, true, false, false},
                       Case{state::ResetScope::all, true, true, true}}) {
    SCOPED_TRACE(std::string(state::reset_scope_name(c.scope)));
    away();
    // Both counts are read after away(), which causes wakes and broadcasts itself; only those of
    // the reset are to be measured.
    const auto wakes = core_->keep_awake.wakes.load();
    const auto events = state_events("client");
    ASSERT_TRUE(sessions::reset_settings_scope(*core_, c.scope).has_value());
    // A reset of the settings also turns sync debug off through its setter, which broadcasts too.
    EXPECT_EQ(state_events("client"), events + (c.settings ? 2 : 1));
    const auto stored = saved_settings();
    EXPECT_EQ(stored["keepScreenOn"], !c.settings);
    // Crash reports are on by default, so this value is true after a reset, the opposite of the
    // switches that away() turned on.
    EXPECT_EQ(stored["crashReports"], c.settings);
    // The process-wide switches follow the stored settings.
    EXPECT_EQ(core_->keep_awake.allowed.load(), !c.settings);
    EXPECT_EQ(core_->keep_awake.screen.load(), !c.settings);
    // Resetting the settings turns off both the device and the screen switch, one wake each. The
    // other scopes leave them alone.
    EXPECT_EQ(core_->keep_awake.wakes.load(), wakes + (c.settings ? 2 : 0));
    EXPECT_EQ(state::sync_debug_enabled(), !c.settings);
    EXPECT_EQ(state::crash_reports_flag(), c.settings);
    // A preference counts as reset when its key is missing or null.
    EXPECT_EQ(view()["desktopPrefs"].contains("zoom") && !view()["desktopPrefs"]["zoom"].is_null(),
              !c.prefs);
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.store.state.window_geometry.has_value(), !c.geometry);
  }
  // Both flags are shared by the whole process, so they are left at their defaults for the tests
  // that follow, whatever the loop did.
  state::sync_debug_set(false);
  state::crash_reports_flag_set(true);
}

TEST_F(SettingsOpsTest, AFailedSaveChangesNothing) {
  // Values away from their defaults, for the resets below to fail to put back.
  ASSERT_TRUE(call("set_terminal_theme", json{{"darkSchemeId", "campbell"},
                                              {"lightSchemeId", "one-half-light"},
                                              {"highContrast", true}})
                  .has_value());
  ASSERT_TRUE(call("set_desktop_prefs", json{{"prefs", {{"zoom", 150}}}}).has_value());
  const state::WindowGeometry geometry{1, 2, 900, 700, false};
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.store.state.window_geometry = geometry;
  }
  const json before_view = view();
  // The data folder becomes a file: no save can succeed.
  std::filesystem::remove_all(root_ / "data");
  { std::ofstream(root_ / "data") << "x"; }
  struct Case {
    const char* op;
    json args;
  };
  const std::vector<Case> cases = {
      {"set_completion_notice_enabled", {{"enabled", false}}},
      {"set_forward_terminal_notices", {{"enabled", false}}},
      {"set_terminal_path_links", {{"enabled", false}}},
      {"set_confirm_close_running", {{"enabled", false}}},
      {"set_follow_working_directory", {{"enabled", false}}},
      {"set_keep_device_awake", {{"enabled", true}}},
      {"set_keep_screen_on", {{"enabled", true}}},
      {"set_crash_reports", {{"enabled", false}}},
      {"set_completion_notice_threshold", {{"thresholdMs", 5000}}},
      {"set_default_shell", {{"shellId", "bash"}}},
      {"set_open_projects_in_new_windows", {{"enabled", true}}},
      {"save_launcher", {{"launcher", {{"name", "n"}, {"command", "c"}, {"shellId", "bash"}}}}},
      {"set_desktop_prefs", {{"prefs", {{"zoom", 137}}}}},
      {"migrate_desktop_prefs", {{"prefs", {{"zoom", 120}}}}},
  };
  const auto events = state_events("client");
  queue_both_kinds();
  // The queue is recorded after the data folder was broken and before the first refused call, so
  // any later difference comes from a call that failed.
  const auto waiting = queued();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto out = call(c.op, c.args);
    EXPECT_FALSE(out.has_value());
  }
  EXPECT_FALSE(sessions::settings_set_mobile_completion_notices(*core_, false).has_value());
  // Nothing was withdrawn for a setting the file does not hold.
  EXPECT_EQ(queued(), waiting);
  // The scopes have something to undo, the scheme, contrast and zoom set above, so a reset that
  // changed memory before saving would show in the view.
  for (const auto scope : {state::ResetScope::settings, state::ResetScope::prefs, state::ResetScope::all}) {
    SCOPED_TRACE(std::string(state::reset_scope_name(scope)));
    EXPECT_FALSE(sessions::reset_settings_scope(*core_, scope).has_value());
  }
  EXPECT_EQ(state_events("client"), events);
  EXPECT_EQ(view(), before_view);
  EXPECT_FALSE(core_->keep_awake.allowed.load());
  // SetUp set the counter to zero and no keep-awake call has succeeded here, so a single wake
  // would mean that a switch moved ahead of its save.
  EXPECT_EQ(core_->keep_awake.wakes.load(), 0u);
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_EQ(core_->desktop_state.store.state.window_geometry, geometry);
}

}  // namespace
}  // namespace pellora::desktop_ops_test
