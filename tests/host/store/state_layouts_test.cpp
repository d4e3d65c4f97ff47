// The two small layouts written for others by the state file's code.
#include <gtest/gtest.h>

#include "host/store/state_file.h"

namespace pellora::state {
namespace {

// Pins the exact form of what the state code writes or hands on: the bridges text, the default
// terminal status, the settings keys, the refusal of numbers JSON cannot hold, and new ids. The
// serializers are compared as whole strings, so a changed key order, an added space or a null in
// place of a missing key fails.
TEST(BridgesFile, CompactWithOptionalKeysLeftOut) {
  std::vector<BridgeFileEntry> entries{
      {"b1", "listen-local", 8080, "127.0.0.1", "peer-a:3000", std::nullopt},
      {"b2", "listen-peer", std::nullopt, std::nullopt, "127.0.0.1:5432", "dev-9"},
  };
  // The largest unsigned 64-bit revision must come out digit for digit, which a detour through a
  // double would round. The second entry has no port or listen address, and those keys are absent,
  // not null.
  EXPECT_EQ(serialize_bridges_file(18446744073709551615ull, entries),
            R"({"revision":18446744073709551615,"bridges":[)"
            R"({"id":"b1","mode":"listen-local","port":8080,"listen":"127.0.0.1","target":"peer-a:3000"},)"
            R"({"id":"b2","mode":"listen-peer","target":"127.0.0.1:5432","peer":"dev-9"}]})");
  EXPECT_EQ(serialize_bridges_file(0, {}), R"({"revision":0,"bridges":[]})");
}

TEST(DefaultTerminalStatus, SortedKeysAndNulls) {
  // Here, unlike in the bridges text, unset values are written as null.
  EXPECT_EQ(serialize_default_terminal_status({}).dump(),
            R"({"currentExe":null,"exe":null,"exeMatches":null,"registered":false})");
  DefaultTerminalStatus s{true, "/usr/bin/pellora", "/opt/pellora/pellora", false};
  EXPECT_EQ(serialize_default_terminal_status(s).dump(),
            R"({"currentExe":"/opt/pellora/pellora","exe":"/usr/bin/pellora","exeMatches":false,"registered":true})");
}

TEST(SettingsDefault, EighteenKeysInOrderWithTheLoginShell) {
  // The source is shared by the whole process, so it is set before the defaults are built and
  // cleared right after.
  set_login_shell_id_source([] { return std::string("zsh"); });
  Settings s = settings_default();
  set_login_shell_id_source(nullptr);
  EXPECT_EQ(s.default_shell_id, "zsh");
  auto j = to_ordered_json(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares names and order together, so a key that is added, renamed or moved fails.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "defaultShellId", "port", "openProjectsInNewWindows", "followWorkingDirectory",
                      "terminalDarkSchemeId", "terminalLightSchemeId", "terminalHighContrast",
                      "completionNoticeThresholdMs", "completionNoticeEnabled", "mobileCompletionNoticeEnabled",
                      "forwardTerminalNotices", "syncDebug", "keepDeviceAwake", "keepScreenOn",
                      "terminalPathLinks", "confirmCloseRunning", "confirmCloseRunningMobile", "crashReports"}));
  EXPECT_EQ(j["port"], 47831);
  EXPECT_EQ(j["completionNoticeThresholdMs"], 60000);
}

TEST(StateSerialise, RefusesANonFiniteGeometry) {
  StoredState s;
  s.settings = settings_default();
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The bad number is in the third field, with the others valid, so one such value is enough for
    // a refusal.
    s.window_geometry = WindowGeometry{0, 0, bad, 600, false};
    auto text = serialize_stored_state(s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the window geometry is not a finite number");
  }
}

TEST(NewUuid, VersionFourLowerCase) {
  std::string a = new_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  // This digit carries the UUID variant, which allows just these four values.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_NE(a, new_uuid_v4());
}

}  // namespace
}  // namespace pellora::state
