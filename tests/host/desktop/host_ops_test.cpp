// The host's own operations: the refusals of what this platform does not offer, start at boot's
// status, and the windows they show.
#include <fstream>

#include <gtest/gtest.h>

#include "desktop_ops_fixture.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/core/default_terminal_cache.h"
#include "host/records/default_terminal.h"
#include "host/lifecycle/host_ops.h"
#include "host/remote/remote_client_device.h"
#include "host/remote/remote_clients.h"
#include "scoped_env.h"

namespace pellora::desktop_ops_test {
namespace {

// Each case either expects a value or an error text: an engaged value selects the success branch,
// and err is read only when value is empty.
TEST_F(DesktopOpsTest, HostOperationsAnswerOrRefuse) {
  struct Case {
    const char* op;
    json args;
    std::optional<json> value;
    std::string err;
  };
  // Arguments are decoded before the platform is considered: open_in_terminal without a sessionId
  // reports the missing field, and only a complete call gets "Only on a Mac." Status questions
  // succeed with available false, while the matching set operations refuse.
  const std::vector<Case> cases = {
      {"service_status", nullptr, json{{"available", false}, {"enabled", false}}, ""},
      {"shell_integration_status", nullptr, json{{"available", false}, {"enabled", false}}, ""},
      {"service_set", json{{"x", 1}}, std::nullopt, "This is not offered on Linux."},
      {"shell_integration_set", nullptr, std::nullopt, "This is not offered on Linux."},
      {"terminal_apps", nullptr, json::array(), ""},
      {"open_in_terminal", json{{"sessionId", "s"}, {"app", "a"}}, std::nullopt, "Only on a Mac."},
      {"open_in_terminal", json{{"app", "a"}}, std::nullopt,
       "invalid arguments for open_in_terminal: missing field `sessionId`"},
      {"boot_set", json{{"enabled", true}}, std::nullopt, "start at boot is not available in this build yet"},
      {"start_pairing", nullptr, std::nullopt, "pairing is not available in this build yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto out = call(c.op, c.args);
    if (c.value) {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(*out, *c.value);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), c.err);
    }
  }
  const auto boot = call("boot_status").value();
  // The whole text is compared, so any change of wording has to be made here too. The JSON library
  // sorts keys, which puts drawbacks between available and enabled, and in a raw string \n is the
  // same two characters that dump writes for a line break.
  EXPECT_EQ(boot.dump(),
            R"({"available":true,"drawbacks":"Pellora will start when this computer starts, before anyone signs in, so a paired mobile device can reach it. Terminals started while no one is signed in run outside your desktop session, with these limits:\n\n- No display: GUI apps, browser sign-ins and the clipboard are out of reach.\n- Your login keyring stays locked: git credential helpers and gh cannot reach saved sign-ins.\n- No Kerberos tickets or network shares that signing in would provide.\n\nWhen you sign in, those terminals end and the app takes over; terminals you start while signed in have none of these limits.","enabled":false})");
}

// An id that no session has is not an error for focus_session: it returns null and brings the
// current window forward instead.
TEST_F(DesktopOpsTest, FocusingAnUnknownSessionShowsTheCurrentWindow) {
  const auto p = sessions::projects_create(*core_, make_dir("p").string(), "").value();
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    // The function works on the bare desktop_state, so the caller holds the lock. The block ends
    // before call, so the dispatcher does not run with the lock already taken.
    sessions::resolve_window_project(core_->desktop_state, {"client", true, p.id});
  }
  ASSERT_EQ(call("focus_session", json{{"sessionId", "nope"}}).value(), nullptr);
  const auto messages = link_->window_messages();
  // back() on an empty list is undefined, so this check must stop the test.
  ASSERT_FALSE(messages.empty());
  // Gives null when the last message is of another kind, which the next check catches before w is
  // used.
  const auto* w = std::get_if<wire::HostMsg::Window>(&messages.back().msg);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->label, "client");
  // Operations are compared in order: the window is restored and made visible before it is given
  // focus.
  EXPECT_EQ(w->ops, (std::vector<wire::WindowOp>{wire::WindowOp{wire::WindowOp::Unminimize{}},
                                                 wire::WindowOp{wire::WindowOp::Show{}},
                                                 wire::WindowOp{wire::WindowOp::Focus{}}}));
}

// Of three sessions one counts: "kept" is left out for being keeper_hosted and "ended" for its
// exited status, so only "own" remains.
TEST_F(DesktopOpsTest, LiveSessionsCountOnlyTheHostsOwnRunningOnes) {
  add_session("own", "p");
  add_session("kept", "p");
  add_session("ended", "p", "2026-01-01T00:00:00+00:00", "exited");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.sessions.at("kept").keeper_hosted = true;
  }
  EXPECT_EQ(state::count_live_sessions(*core_), 1u);
}

// The counting probe shows when the cached answer is used: two reads cost one probe, and the read
// after an invalidation costs the second.
TEST_F(DesktopOpsTest, TheDefaultTerminalIsAskedAgainAfterAnInvalidation) {
  int probes = 0;
  // Captures the local counter by reference, so it is valid only while this test body runs.
  core_->default_terminal_probe = [&] {
    ++probes;
    return true;
  };
  EXPECT_TRUE(host::default_terminal_cached(*core_));
  EXPECT_TRUE(host::default_terminal_cached(*core_));
  EXPECT_EQ(probes, 1);
  host::invalidate_default_terminal_cache(*core_);
  EXPECT_TRUE(host::default_terminal_cached(*core_));
  EXPECT_EQ(probes, 2);
}

TEST_F(DesktopOpsTest, SettingTheDefaultTerminalShowsAtOnceAndAFailureIsPassedOn) {
  // Sends both XDG folders into the test's root, so registering does not touch the settings of
  // whoever runs the tests. The variables must be in place before the first get_state runs the
  // probe.
  test_support::ScopedEnv env({{"XDG_CONFIG_HOME", (root_ / "xdg-config").string()},
                               {"XDG_DATA_HOME", (root_ / "xdg-data").string()}});
  // Replaces the fixture's fixed false with the real check, so the answers below follow what the
  // operations wrote to disk.
  core_->default_terminal_probe = host::default_terminal_is_registered;
  // "client" shows a project, so it hears the broadcasts.
  const std::string shown = sessions::projects_create(*core_, make_dir("shown").string(), "").value().id;
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    host::windows_rebind_label(core_->desktop_state.windows, "client", shown);
  }
  EXPECT_EQ(call("get_state").value()["isDefaultTerminal"], false);
  const auto before = state_events("client");
  ASSERT_TRUE(call("set_default_terminal").has_value());
  EXPECT_EQ(state_events("client"), before + 1);
  // The false read earlier must not linger. The test invalidates nothing itself, so the operation
  // has to see to it that the next get_state gives the new answer.
  EXPECT_EQ(call("get_state").value()["isDefaultTerminal"], true);
  ASSERT_TRUE(call("unset_default_terminal").has_value());
  EXPECT_EQ(call("get_state").value()["isDefaultTerminal"], false);
  // A config folder that is a file: the text comes back as it stands, nothing is broadcast.
  std::filesystem::remove_all(root_ / "xdg-config");
  { std::ofstream(root_ / "xdg-config") << "x"; }
  const auto events = state_events("client");
  auto failed = call("set_default_terminal");
  ASSERT_FALSE(failed.has_value());
  // rfind from position 0 returns 0 only when the text starts with this prefix; what follows it is
  // left open.
  EXPECT_EQ(failed.error().rfind("could not set xdg-terminals.list: ", 0), 0u) << failed.error();
  EXPECT_EQ(state_events("client"), events);
}

TEST_F(DesktopOpsTest, ARemoteClientsDeviceIsKnownOnceAuthenticated) {
  // The returned queue is kept in a variable so that it lives as long as the connection under
  // test.
  auto queue = remote::remote_client_connect(*core_, "c1");
  EXPECT_EQ(remote::remote_client_device_id(*core_, "c1"), std::nullopt);
  remote::remote_client_authenticate(*core_, "c1", "dev-1");
  EXPECT_EQ(remote::remote_client_device_id(*core_, "c1"), "dev-1");
  // An unknown client gives the same empty result as one that is connected but not yet
  // authenticated, so callers cannot tell the two apart by this.
  EXPECT_EQ(remote::remote_client_device_id(*core_, "c2"), std::nullopt);
  remote::remote_client_forget(*core_, "c1");
}

}  // namespace
}  // namespace pellora::desktop_ops_test
