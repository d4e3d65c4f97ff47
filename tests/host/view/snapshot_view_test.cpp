// The snapshot sent to devices and the view sent to each desktop window: key order and omission
// rules, the lists and their orders, and the window's own part.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/road/activity.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/view/desktop_view.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/records/record_json.h"
#include "host/view/snapshot.h"
#include "host/core/window_registry.h"
#include "host/road/viewports.h"
#include "pellora/version.h"
#include "snapshot_fixture.h"

namespace pellora::snapshot_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Has no account, push token or grant, so the optional device keys stay away until a test fills
// those fields in.
state::StoredDevice device(const std::string& id) {
  state::StoredDevice d;
  d.entry.id = id;
  d.entry.name = "Phone " + id;
  d.entry.platform = "android";
  d.entry.added_at = "2026-01-01T00:00:00+00:00";
  d.entry.last_seen_at = "2026-01-02T00:00:00+00:00";
  return d;
}

// The saved flag becomes the persistent field; the tests put saved projects in the store and
// unsaved ones among the transient projects.
state::Project project(const std::string& id, const std::string& path, bool saved) {
  state::Project p;
  p.id = id;
  p.name = "Name " + id;
  p.path = path;
  p.persistent = saved;
  return p;
}

// The executable and the argument are fixed by the id, which lets the expected text show that a
// launcher borrows both from its shell.
sessions::ShellProfile shell(const std::string& id) {
  sessions::ShellProfile s;
  s.id = id;
  s.name = id;
  s.executable = "/bin/" + id;
  s.args = {"-l"};
  return s;
}

// Adds one shared workspace to the core fixture. The tests change single values on top of it, so a
// new value here can alter the expected text of several tests at once.
class SnapshotTest : public CoreTest {
 protected:
  // A workspace that exercises every list rule of the snapshot.
  // "/tmp" is a folder everywhere; the "/nonexistent" folders are listed with pathMissing.
  void fill_workspace() {
    // The sessions go in before the guard below because add_session takes the same lock. Their
    // creation times test the order: s2 and s3 share second 1, s1 has 2 and s0 has 3.
    add_session("s1", "p1", "2026-01-01T00:00:02+00:00");
    add_session("s2", "p2", "2026-01-01T00:00:01+00:00");
    add_session("s3", "temporary-b", "2026-01-01T00:00:01+00:00");
    add_session("s0", "p1", "2026-01-01T00:00:03+00:00");
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& ds = core_->desktop_state;
    auto& stored = ds.store.state;
    stored.host = {"host-1", "desk"};
    stored.projects = {project("p1", "/tmp", true), project("p2", "/nonexistent/two", true)};
    // Of the three temporary projects, temporary-b has a session, s3, and is the one the expected
    // text lists. The other two have none and stay out, whether their folder exists or not.
    ds.transient_projects["temporary-a"] = project("temporary-a", "/tmp/", false);
    ds.transient_projects["temporary-b"] = project("temporary-b", "/nonexistent/b", false);
    ds.transient_projects["temporary-c"] = project("temporary-c", "/nonexistent/c", false);
    // Sessions named here come first and the rest follow by creation time, then id, which gives
    // s1, s2, s3, s0. "ghost" has no session and must leave no trace.
    ds.session_order = {"s1", "ghost"};
    // The pending ids come out sorted by id, s0 before s2, although s2 stands before s0 in the
    // session list.
    ds.sessions.at("s2").notice_pending = true;
    ds.sessions.at("s0").notice_pending = true;
    const auto now = clocks_->steady();
    // A device and a window both view s2. The device's viewing list must come from the remote
    // claims alone, so dev-1 gets s1 and s2 and the claim of w1 adds nothing to it.
    stream::viewport_claim(ds.sessions.at("s2"), sessions::ViewerKey::remote("dev-1"), 80, 24, now);
    stream::viewport_claim(ds.sessions.at("s2"), sessions::ViewerKey::desktop("w1"), 80, 24, now);
    stream::viewport_claim(ds.sessions.at("s1"), sessions::ViewerKey::remote("dev-1"), 80, 24, now);
    for (const auto& [label, project_id] :
         std::vector<std::pair<std::string, std::string>>{{"w1", "p1"}, {"w2", "p2"}, {"w3", "p1x"}}) {
      (void)host::windows_rebind_label(ds.windows, label, project_id);
    }
    // Two windows show s1, yet the expected list of active sessions names it once: s1, s2.
    ds.windows.active_session = {{"w1", "s1"}, {"w2", "s1"}, {"w3", "s2"}};

    // Account, token and grant together make this device accountBound and pushReady in the
    // snapshot; dev-2 has none of them and shows neither key.
    auto bound = device("dev-1");
    bound.account = "acct";
    bound.push_token = "tok";
    bound.push_grant = "grant";
    stored.devices = {bound, device("dev-2")};
    ds.shells = {shell("bash")};
    // The launcher is listed after the real shells as a profile of its own, with the executable
    // and arguments of the bash entry it names.
    stored.launchers = {{"launcher-x", "Agent", "agent --go", "bash"}};
    // No listed shell has this id, so the snapshot has to report bash, the first one in the list.
    stored.settings.default_shell_id = "zsh";
    // Not one of the allowed steps: the snapshot reports 8000 instead.
    stored.settings.completion_notice_threshold_ms = 10000;
    stored.account_ca = state::StoredAccountCa{"key", "SHA256:ca", "2026-01-01T00:00:00+00:00", "me"};
    // The golden text has no accountDevices key although this entry is stored; the key is expected
    // in the test that also stores a bound account.
    stored.network.account_devices = {state::AccountDevice{"a1", "Tab", "ios", std::nullopt, true,
                                                           false, true, std::nullopt}};
  }

  // Remote clients have their own lock, so the caller need not hold the desktop state lock.
  // Stamping the last message with the current test time makes the device count as online; dev-2,
  // without a client, is offline.
  void connect_device(const std::string& client, const std::string& device_id) {
    host::NamedGuard guard(core_->remote_clients_lock);
    auto& entry = core_->remote_clients.by_client_id[client];
    entry.device_id = device_id;
    entry.last_message_ms = clocks_->unix_ms.load();
  }
};

// Compares the whole text rather than parsed values, because a parsed comparison could miss a
// moved key or an optional one written as null.
TEST_F(SnapshotTest, GoldenTextKeepsKeyOrderAndLeavesOutWhatIsAbsent) {
  fill_workspace();
  // A tiny theme stands in for the real one, so changes to the colour table do not disturb this
  // text. The fixture's teardown removes the replacement.
  host::snapshot_seams().terminal_theme = [](const state::Settings&) {
    ordered_json theme = ordered_json::object();
    theme["scheme"] = "t";
    return theme;
  };
  {
    // Bridge statuses sit behind their own lock. The empty last field must vanish from the text,
    // leaving just bridgeId and state.
    host::NamedGuard guard(core_->bridge_state_lock);
    core_->bridge_state.statuses = {{"b1", state::BridgeState::Active, std::nullopt}};
  }
  connect_device("c1", "dev-1");

  const std::string session_keys =
      R"("title":"Terminal","titleRenamed":false,"cwd":"/tmp","shellId":"bash","status":"running",)";
  // The lambda fills in what differs between sessions. Doubled braces are literal ones for the
  // formatter, and single pairs are the places for values.
  const auto session = [&](const char* id, const char* project_id, const char* created) {
    return fmt::format(R"({{"id":"{}","projectId":"{}",{}"createdAt":"{}","tuiMode":"canonical",)"
                       R"("activity":"idle"}})",
                       id, project_id, session_keys, created);
  };
  // Passed as an argument, not used as a format string, so its braces are written once.
  const std::string bridging =
      R"("portBridging":{"enabled":false,"bridges":[],"autoDisableMinutes":5,"keepAlive":false})";
  // The places are filled in order: the version, four sessions, then the bridging block for each
  // of the two devices. A new value in the middle needs its argument at the same position below.
  const std::string expected = fmt::format(
      R"({{"host":{{"id":"host-1","name":"desk","version":"{}","os":"linux","accountCaFingerprint":"SHA256:ca"}},)"
      R"("projects":[{{"id":"p1","name":"Name p1","path":"/tmp","persistent":true}},)"
      R"({{"id":"p2","name":"Name p2","path":"/nonexistent/two","persistent":true,"pathMissing":true}},)"
      R"({{"id":"temporary-b","name":"Name temporary-b","path":"/nonexistent/b","persistent":false,"pathMissing":true}}],)"
      R"("sessions":[{},{},{},{}],)"
      R"("devices":[{{"id":"dev-1","name":"Phone dev-1","platform":"android","addedAt":"2026-01-01T00:00:00+00:00",)"
      R"("lastSeenAt":"2026-01-02T00:00:00+00:00","online":true,"accountBound":true,"pushReady":true,)"
      R"("viewingSessionIds":["s1","s2"],{}}},)"
      R"({{"id":"dev-2","name":"Phone dev-2","platform":"android","addedAt":"2026-01-01T00:00:00+00:00",)"
      R"("lastSeenAt":"2026-01-02T00:00:00+00:00","online":false,{}}}],)"
      R"("desktopActiveSessionIds":["s1","s2"],"lookHereSessionIds":["s0","s2"],)"
      R"("shells":[{{"id":"bash","name":"bash","executable":"/bin/bash","args":["-l"]}},)"
      R"({{"id":"launcher-x","name":"Agent","executable":"/bin/bash","args":["-l"],)"
      R"("launcher":{{"command":"agent --go","shellId":"bash"}}}}],)"
      R"("defaultShellId":"bash","terminalTheme":{{"scheme":"t"}},"completionNoticeThresholdMs":8000,)"
      R"("completionNoticeEnabled":true,"mobileCompletionNoticeEnabled":true,"keepDeviceAwake":false,)"
      R"("keepScreenOn":false,"terminalPathLinks":true,"confirmCloseRunning":true,)"
      R"("confirmCloseRunningMobile":true,"forwardTerminalNotices":true,)"
      R"("portBridgeStatuses":[{{"bridgeId":"b1","state":"active"}}],"fileServer":{{}}}})",
      kVersion, session("s1", "p1", "2026-01-01T00:00:02+00:00"),
      session("s2", "p2", "2026-01-01T00:00:01+00:00"),
      session("s3", "temporary-b", "2026-01-01T00:00:01+00:00"),
      session("s0", "p1", "2026-01-01T00:00:03+00:00"), bridging, bridging);

  EXPECT_EQ(state::dump_compact(host::to_ordered_json(host::state_build_snapshot(*core_))), expected);
}

// Switches on the sources that the golden test leaves silent, then checks both the values and
// where the new keys land.
TEST_F(SnapshotTest, OptionalKeysAppearWhenTheirSourcesReport) {
  fill_workspace();
  state::sync_debug_set(true);
  // Sixty-four lowercase hex digits, the form in which the node's own id is accepted as the
  // endpoint.
  const std::string endpoint(64, 'a');
  host::snapshot_seams().gate_host_key = [](host::HostCore&) -> std::optional<std::string> {
    return "SHA256:gate";
  };
  host::snapshot_seams().overlay_status_snapshot = [endpoint](host::HostCore&) {
    host::OverlayStatusCopy overlay;
    overlay.node = host::OverlayNodeStatus{endpoint, "https://relay", std::nullopt, std::nullopt};
    return overlay;
  };
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& stored = core_->desktop_state.store.state;
    // With an account bound, the device stored by fill_workspace appears under accountDevices.
    stored.network.bound_account = "acct";
    stored.account_ca_refused = true;
  }

  const auto text = ordered_json(host::to_ordered_json(host::state_build_snapshot(*core_)));
  EXPECT_EQ(text["host"]["keyFingerprint"], "SHA256:gate");
  EXPECT_EQ(text["host"]["accountCaRefused"], true);
  EXPECT_EQ(text["syncDebug"], true);
  EXPECT_EQ(text["accountDevices"].size(), 1u);
  // No relay setting is stored, so the mode is "public" with an empty list, while the home relay
  // comes from the node. The node's empty fields leave no keys behind.
  EXPECT_EQ(state::dump_compact(text["overlay"]),
            fmt::format(R"({{"endpointId":"{}","relays":{{"mode":"public","urls":[]}},)"
                        R"("homeRelay":"https://relay"}})",
                        endpoint));
  // The keys keep their places: the optional ones follow the lists they sit beside.
  std::vector<std::string> keys;
  // This relies on the ordered JSON type; the plain one would sort the keys and hide their real
  // places.
  for (const auto& item : text.items()) keys.push_back(item.key());
  const std::vector<std::string> tail{"forwardTerminalNotices", "accountDevices", "portBridgeStatuses",
                                      "fileServer", "syncDebug", "overlay"};
  EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()), tail);
}

// The id reported by the node wins when it is well formed; otherwise the stored id is used, and
// with neither there is no status at all.
TEST(OverlayPublicStatus, EndpointFromTheNodeOnlyWhenValid) {
  const std::string valid(64, 'f');
  struct Case {
    std::optional<std::string> node_id;
    std::optional<std::string> stored_id;
    std::optional<std::string> expected;
  };
  // The refused ids each break one thing: 63 characters is one short, capital F is the wrong case,
  // and 65 characters is one too many. That last row has no stored id either, so nothing is left
  // to report.
  const std::vector<Case> cases{
      {valid, "stored", valid},
      {std::string(63, 'f'), "stored", "stored"},
      {std::string(64, 'F'), "stored", "stored"},
      {std::string(64, 'f') + "0", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    state::NetworkState network;
    network.endpoint_id = c.stored_id;
    network.custom_relays = state::OverlayRelays{"custom", {"https://r"}, "secret"};
    host::OverlayStatusCopy overlay;
    overlay.node = host::OverlayNodeStatus{c.node_id, std::nullopt, std::nullopt, std::nullopt};
    const auto status = host::overlay_public_status(network, overlay);
    // An assertion that stops the test here, because the block below reads the expected value and
    // may do so only when both sides have one.
    ASSERT_EQ(status.has_value(), c.expected.has_value()) << c.node_id.value_or("none");
    if (status) {
      EXPECT_EQ(status->endpoint_id, *c.expected);
      EXPECT_EQ(status->relays.mode, "custom");  // the stored setting is the one in effect
    }
  }
}

// A token is required in each case. With one, the grant is preferred and the seal key serves when
// there is no grant.
TEST(PushTarget, NeedsATokenAndAGrantOrSealKey) {
  struct Case {
    std::optional<std::string> token, grant, seal;
    std::optional<host::PushTarget> expected;
  };
  // The first row has both a grant and a seal key and must choose the grant "g". The last has both
  // as well, but without a token they give no target.
  const std::vector<Case> cases{
      {"t", "g", "k", host::PushTarget{host::PushTarget::Kind::Grant, "g"}},
      {"t", std::nullopt, "k", host::PushTarget{host::PushTarget::Kind::SealKey, "k"}},
      {"t", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "g", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    state::StoredState stored;
    auto d = device("d");
    d.push_token = c.token;
    d.push_grant = c.grant;
    d.push_seal_key = c.seal;
    stored.devices = {d};
    EXPECT_EQ(host::store_device_push_target(stored, "d"), c.expected);
    // An id that is not among the stored devices gives no target, even when the stored device has
    // one.
    EXPECT_EQ(host::store_device_push_target(stored, "other"), std::nullopt);
  }
}

// A stored id counts only while it is in the list, so removing a shell cannot leave clients with a
// default they are unable to find.
TEST(SnapshotRules, DefaultShellIdFallsBackToTheFirstListedThenSh) {
  auto launcher = shell("launcher-1");
  launcher.launcher = sessions::ShellProfileLauncher{"agent", "bash"};
  struct Case {
    std::string stored;
    std::vector<sessions::ShellProfile> shells;
    std::string expected;
  };
  // In the first row even "bash" is dropped for "sh", since the list is empty. The last two rows
  // show that launchers are full members of the list: one can be the stored choice, and one can be
  // the fallback when it comes first.
  const std::vector<Case> cases{
      {"bash", {}, "sh"},
      {"zsh", {shell("bash"), shell("fish")}, "bash"},
      {"fish", {shell("bash"), shell("fish")}, "fish"},
      {"launcher-1", {shell("bash"), launcher}, "launcher-1"},
      {"gone", {launcher}, "launcher-1"},
  };
  for (const auto& c : cases) {
    state::Settings settings;
    settings.default_shell_id = c.stored;
    EXPECT_EQ(host::default_shell_id_for(settings, c.shells), c.expected) << c.stored;
  }
}

TEST(SnapshotRules, ThresholdSnapsToTheNearestStepWithTiesDown) {
  // 6500 lies exactly between 5000 and 8000 and goes down, while 6501 goes up. Likewise 45000 is
  // 15000 away from both 30000 and 60000 and becomes 30000. Values outside the range end at the
  // nearest limit, so 0 gives 5000 and 10000000 gives 3600000.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
      {10000, 8000}, {11500, 8000}, {45000, 30000},     {0, 5000},
      {10000000, 3600000}, {60000, 60000}, {6500, 5000}, {6501, 8000}};
  for (const auto& [stored, expected] : cases) {
    state::Settings settings;
    settings.completion_notice_threshold_ms = stored;
    EXPECT_EQ(host::completion_threshold_ms(settings), expected) << stored;
  }
}

// No scheme ids are set, so both default schemes must be resolved, and the contrast flag has to
// pass through unchanged.
TEST(SnapshotRules, DefaultThemeShowsTheDefaultSchemesAndEveryOption) {
  state::Settings settings;
  settings.terminal_high_contrast = true;
  const auto theme = host::terminal_theme_default(settings);
  std::vector<std::string> keys;
  for (const auto& item : theme.items()) keys.push_back(item.key());
  // Key order is part of the result, as in the snapshot that carries this object.
  EXPECT_EQ(keys, (std::vector<std::string>{"darkSchemeId", "lightSchemeId", "highContrast", "dark",
                                            "light", "options"}));
  EXPECT_EQ(theme["darkSchemeId"], "iterm2-dark-background");
  EXPECT_EQ(theme["light"]["ansi"]["white"], "#595959");
  EXPECT_EQ(theme["dark"]["ansi"].size(), 16u);
  EXPECT_EQ(theme["highContrast"], true);
  ASSERT_EQ(theme["options"].size(), 11u);
  // The position is fixed as well as the content: reordering the scheme table breaks this check
  // even when no scheme changes.
  EXPECT_EQ(theme["options"][7]["id"], "iterm2-light-background");
  EXPECT_EQ(theme["options"][7]["mode"], "light");
}

TEST(SnapshotRules, DefaultThemeResolvesTheStoredSchemesFromTheTable) {
  struct Case {
    const char* dark_id;
    const char* light_id;
    const char* dark;  // the resolved ids and a colour of each scheme
    const char* light;
    const char* dark_background;
    const char* light_background;
  };
  // The first row resolves both stored ids. Empty and unknown ids fall back to the defaults. In
  // the last row "campbell" is stored as the light scheme and refused, although the first row
  // accepts it as the dark one: an id must exist and also suit its side.
  const std::vector<Case> cases = {
      {"campbell", "iterm2-solarized-light", "campbell", "iterm2-solarized-light", "#0C0C0C",
       "#FDF6E3"},
      {"", "", "iterm2-dark-background", "iterm2-light-background", "#000000", "#FFFFFF"},
      {"no-such-scheme", "campbell", "iterm2-dark-background", "iterm2-light-background",
       "#000000", "#FFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dark_id);
    state::Settings settings;
    settings.terminal_dark_scheme_id = c.dark_id;
    settings.terminal_light_scheme_id = c.light_id;
    const auto theme = host::terminal_theme_default(settings);
    EXPECT_EQ(theme["darkSchemeId"], c.dark);
    EXPECT_EQ(theme["lightSchemeId"], c.light);
    EXPECT_EQ(theme["dark"]["id"], c.dark);
    EXPECT_EQ(theme["light"]["id"], c.light);
    EXPECT_EQ(theme["dark"]["background"], c.dark_background);
    EXPECT_EQ(theme["light"]["background"], c.light_background);
  }
}

// The rules are tried in a fixed order: turned off, unpaired, offline, failed, starting, online.
// Several rows satisfy more than one of them, so swapping two rules changes a result.
TEST(RemoteAccess, FirstRuleThatHoldsNamesTheStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> unavailable;
    bool paired;
    bool online;
    std::optional<host::OverlayNodeStatus> node;
    std::string status;
    std::optional<std::string> error;
  };
  // It has a home relay and an error together, so it shows that the error outranks a relay that
  // would otherwise mean "online". The view reports the last field, the message, and not "E1".
  const host::OverlayNodeStatus failing{std::nullopt, "https://home", "E1", "relay refused"};
  const host::OverlayNodeStatus homeless{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const host::OverlayNodeStatus serving{std::nullopt, "https://home", std::nullopt, std::nullopt};
  // The first row is unpaired too, yet must say "unavailable" and repeat the given reason. The
  // offline row uses the failing node and must drop its error text. A missing node and a node
  // without a home relay both count as "starting".
  const std::vector<Case> cases{
      {"turned off", "remote access is off for this run", false, true, serving, "unavailable",
       "remote access is off for this run"},
      {"unpaired", std::nullopt, false, true, serving, "unpaired", std::nullopt},
      {"offline beats failed", std::nullopt, true, false, failing, "offline", std::nullopt},
      {"failed with a home relay", std::nullopt, true, true, failing, "failed", "relay refused"},
      {"no status", std::nullopt, true, true, std::nullopt, "starting", std::nullopt},
      {"no home relay", std::nullopt, true, true, homeless, "starting", std::nullopt},
      {"online", std::nullopt, true, true, serving, "online", std::nullopt},
  };
  for (const auto& c : cases) {
    host::OverlayStatusCopy overlay;
    overlay.unavailable = c.unavailable;
    overlay.node = c.node;
    // The network state is empty, with no custom relays, which is why each row expects "public".
    const auto view = host::remote_access_status_word(state::NetworkState{}, overlay, c.paired, c.online);
    EXPECT_EQ(view.status, c.status) << c.name;
    EXPECT_EQ(view.error, c.error) << c.name;
    EXPECT_EQ(view.relays, "public") << c.name;
  }
}

// ---- the desktop view ----

// The keys of every object, at every depth, in the order the text lists them.
void expect_sorted_keys(const ordered_json& value, const std::string& where) {
  // Takes the ordered JSON type on purpose: plain JSON sorts its keys itself, and the check would
  // then pass for any text.
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& item : value.items()) {
      // The first key has nothing before it to compare with; testing it against the empty string
      // would wrongly reject an empty key.
      if (!first) {
        EXPECT_LT(previous, item.key()) << where;
      }
      previous = item.key();
      first = false;
      expect_sorted_keys(item.value(), where + "." + item.key());
    }
  } else if (value.is_array()) {
    // The order of array elements is left alone, since lists have their own rules; only the
    // objects inside them are checked.
    for (const auto& item : value) expect_sorted_keys(item, where + "[]");
  }
}

// Unlike the snapshot, whose keys keep a set order, the view lists its keys alphabetically at
// every depth.
TEST_F(SnapshotTest, ViewForAWindowCarriesItsProjectSelectionAndStatus) {
  fill_workspace();
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& ds = core_->desktop_state;
    // Notes the host as the origin of w1; the test for an unknown window expects "user" in the
    // same place.
    host::windows_note_label(ds.windows, "w1", host::kOriginHost);
    // Differs from the active session of w1, which is s1, so the result shows that the selection
    // is looked up by the window's project.
    ds.selected_sessions["p1"] = "s0";
    ds.store.state.settings.port = 4242;
    ds.store.state.network.bound_account = "acct-9";
  }
  // Given out of order on purpose. The view sorts ids as text, so "s10" comes before "s2".
  state::resume_batch_replace(*core_, {"s2", "s10", "s1"});
  // The fixture's probe answers false; answering true here proves that the view asks it.
  core_->default_terminal_probe = [] { return true; };

  const auto view = host::state_for_window(*core_, "w1");
  // The raw text is kept beside the parsed form because parsing merges a repeated key, and only
  // the text can show that syncDebug was written twice.
  const std::string text = state::dump_compact(state::to_value(view));
  const auto parsed = ordered_json::parse(text);
  expect_sorted_keys(parsed, "view");
  // "syncDebug" comes once, false, although the snapshot leaves it out while it is off.
  EXPECT_EQ(text.find(R"("syncDebug")"), text.rfind(R"("syncDebug")"));
  EXPECT_EQ(parsed["syncDebug"], false);

  EXPECT_EQ(parsed["currentProjectId"], "p1");
  EXPECT_EQ(parsed["currentProjectOrigin"], "host");
  EXPECT_EQ(parsed["selectedSessionId"], "s0");
  EXPECT_EQ(parsed["resume"], (json{{"sessionIds", {"s1", "s10", "s2"}}}));
  // The port is the stored setting; the other three values are what a host without firewall
  // support reports.
  EXPECT_EQ(parsed["firewall"],
            (json{{"port", 4242}, {"prompt", false}, {"reachable", true}, {"state", "unsupported"}}));
  EXPECT_EQ(parsed["remoteAccess"], (json{{"relays", "public"}, {"status", "starting"}}));
  EXPECT_EQ(parsed["fileServer"], json::object());
  EXPECT_EQ(parsed["isDefaultTerminal"], true);
  EXPECT_EQ(parsed["accountId"], "acct-9");
  // The fixture has reset the seams and this test sets no gate key, so the fingerprint has to be
  // absent rather than empty.
  EXPECT_EQ(parsed["host"].count("keyFingerprint"), 0u);
  // The view keeps each device's stored pushReady: none was stored.
  EXPECT_EQ(parsed["devices"][0].count("pushReady"), 0u);
  EXPECT_EQ(parsed["desktopActiveSessionIds"], (json{"s1", "s2"}));
}

TEST_F(SnapshotTest, ViewForAnUnknownWindowHasNoProject) {
  fill_workspace();
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    // A selection stored under the empty project id is a trap: the unknown window's project is
    // also "", yet the view must not pick up s1 from here.
    core_->desktop_state.selected_sessions[""] = "s1";
  }
  const auto parsed = ordered_json::parse(state::dump_compact(state::to_value(host::state_for_window(*core_, "nowhere"))));
  EXPECT_EQ(parsed["currentProjectId"], "");
  EXPECT_EQ(parsed["currentProjectOrigin"], "user");
  EXPECT_EQ(parsed.count("selectedSessionId"), 0u);
  // No resume batch and no bound account were set, so both keys are left out instead of being sent
  // empty.
  EXPECT_EQ(parsed.count("resume"), 0u);
  EXPECT_EQ(parsed.count("accountId"), 0u);
}

TEST_F(SnapshotTest, ViewingMapListsRemoteViewersInSessionOrder) {
  // Neither the order of adding nor the alphabet gives the expected list: "first" leads through
  // the stored order, then "early" and "late" follow by creation time.
  add_session("late", "p", "2026-01-01T00:00:09+00:00");
  add_session("early", "p", "2026-01-01T00:00:01+00:00");
  add_session("first", "p", "2026-01-01T00:00:05+00:00");
  // Taken after the sessions are added, since add_session locks the same mutex, and held to the
  // end because the desktop state is read directly.
  host::NamedGuard guard(core_->desktop_state_lock);
  auto& ds = core_->desktop_state;
  ds.session_order = {"first"};
  const auto now = clocks_->steady();
  for (const char* id : {"late", "early", "first"}) {
    stream::viewport_claim(ds.sessions.at(id), sessions::ViewerKey::remote("dev"), 80, 24, now);
    // A desktop viewer on the same sessions, which must not get an entry in the map.
    stream::viewport_claim(ds.sessions.at(id), sessions::ViewerKey::desktop("w"), 80, 24, now);
  }
  // A second remote viewer on one session: "early" has to appear under both viewers, and client-7
  // must not gain the other two.
  stream::viewport_claim(ds.sessions.at("early"), sessions::ViewerKey::remote("client-7"), 80, 24, now);
  const auto viewing = host::session_view_entries(ds);
  // The map sorts its viewers by itself, so what this really checks is the order of the sessions
  // inside each list.
  EXPECT_EQ(viewing, (std::map<std::string, std::vector<std::string>>{
                         {"client-7", {"early"}}, {"dev", {"first", "early", "late"}}}));
}

}  // namespace
}  // namespace pellora::snapshot_test
