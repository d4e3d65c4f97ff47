/*
 * Tests the JSON of projects, terminal sessions, devices, port bridges and folder listings. The
 * writing half compares whole texts, which fixes the key order and the values left out, and then
 * sends records through text and generic values and back. The reading half uses tables of good and
 * bad input and checks defaults, limits and the wording that callers see in errors. Small builders
 * supply one sparse and one filled record, so a test can show the effect of optional fields by
 * contrast.
 */
#include "host/records/workspace_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellora::state {
namespace {

// A plain json object keeps its keys sorted, so the names come out alphabetically whatever order
// they were added in.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> keys_in_text_order(const std::string& compact) {
  std::vector<std::string> keys;
  // The ordered parser keeps the keys as they stand in the text; a plain one would sort them and
  // hide a wrong order.
  auto o = nlohmann::ordered_json::parse(compact);
  for (const auto& [key, value] : o.items()) keys.push_back(key);
  return keys;
}

// Compact and pretty text both read back to the same record.
template <class T>
void expect_round_trip(const T& record) {
  auto compact = read_record_text<T>(compact_text(record));
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact, record) << compact_text(record);
  auto pretty = read_record_text<T>(pretty_text(record));
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(*pretty, record);
  // The generic value has its own reading route, so it is checked apart from the two texts.
  auto value = read_record_value<T>(to_value(record));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, record);
}

Project full_project() {
  return Project{"p1", "Site", "/home/u/site", true, "2026-01-02T03:04:05.000Z", true};
}

// Sets only the fields without a useful default. The mode, activity and taskbar keep their initial
// values, which the tests for defaults rely on.
TerminalSession minimal_running_session() {
  TerminalSession s;
  s.id = "s1";
  s.project_id = "p1";
  s.title = "bash";
  s.cwd = "/home/u";
  s.shell_id = "bash";
  s.status = "running";
  s.created_at = "2026-01-02T03:04:05.000Z";
  return s;
}

// Fills every optional part of the session, so that all 16 keys are written. The array test below
// counts on that number.
TerminalSession full_session() {
  TerminalSession s = minimal_running_session();
  s.title_renamed = true;
  s.status = "exited";
  s.exit_code = 3;
  s.tui_mode = TuiMode::Fullscreen;
  s.activity = Activity::Active;
  s.activity_since = "2026-01-02T03:04:06.000Z";
  s.interacted_at = "2026-01-02T03:04:07.000Z";
  s.taskbar = TaskbarProgress{TaskbarState::Paused, 40};
  s.taskbar_since = "2026-01-02T03:04:08.000Z";
  s.fullscreen_app = true;
  return s;
}

// Auto-disable minutes and keep-alive are left alone, so their defaults still appear in the golden
// text although the bridging itself is filled.
DeviceEntry full_device() {
  DeviceEntry d;
  d.id = "dev1";
  d.name = "Phone";
  d.platform = "ios";
  d.added_at = "2026-01-01T00:00:00.000Z";
  d.last_seen_at = "2026-01-02T00:00:00.000Z";
  d.online = true;
  d.account_bound = true;
  d.push_ready = true;
  d.viewing_session_ids = {"s1", "s2"};
  d.port_bridging.enabled = true;
  d.port_bridging.bridges.push_back(PortBridge{"b1", 3000, PortBridgeServer::Client, "web", false});
  d.key_fingerprint = "SHA256:abc";
  d.via = "lan";
  return d;
}

// ---- writing -------------------------------------------------------------------------------------

TEST(WorkspaceWrite, ProjectGoldenTexts) {
  EXPECT_EQ(compact_text(full_project()),
            R"({"id":"p1","name":"Site","path":"/home/u/site","persistent":true,)"
            R"("createdAt":"2026-01-02T03:04:05.000Z","pathMissing":true})");
  EXPECT_EQ(pretty_text(full_project()),
            "{\n  \"id\": \"p1\",\n  \"name\": \"Site\",\n  \"path\": \"/home/u/site\",\n"
            "  \"persistent\": true,\n  \"createdAt\": \"2026-01-02T03:04:05.000Z\",\n"
            "  \"pathMissing\": true\n}");
  // A missing creation time and a false pathMissing are both left out, whereas a false persistent
  // is written.
  EXPECT_EQ(compact_text(Project{"temporary-1", "tmp", "/tmp", false, std::nullopt, false}),
            R"({"id":"temporary-1","name":"tmp","path":"/tmp","persistent":false})");
}

TEST(WorkspaceWrite, MinimalRunningSessionHasExactlyTenKeys) {
  const TerminalSession s = minimal_running_session();
  // Ten keys are written even for a sparse session. titleRenamed is among them although it is
  // false, while unset times, the clear taskbar and a false fullscreenApp are not.
  const std::vector<std::string> declared{"id",     "projectId", "title",   "titleRenamed", "cwd",
                                          "shellId", "status",   "createdAt", "tuiMode",    "activity"};
  EXPECT_EQ(keys_in_text_order(compact_text(s)), declared);
  EXPECT_EQ(compact_text(s),
            R"({"id":"s1","projectId":"p1","title":"bash","titleRenamed":false,"cwd":"/home/u",)"
            R"("shellId":"bash","status":"running","createdAt":"2026-01-02T03:04:05.000Z",)"
            R"("tuiMode":"canonical","activity":"idle"})");
  // As a generic value (replies to desktop operations) the same keys come out sorted.
  const std::vector<std::string> sorted{"activity", "createdAt", "cwd",     "id",           "projectId",
                                        "shellId",  "status",    "title", "titleRenamed", "tuiMode"};
  // The generic value loses the declared order, so the same ten keys are expected in alphabetical
  // order, both in the object and in its dump.
  const nlohmann::json value = to_value(s);
  EXPECT_EQ(keys_of(value), sorted);
  EXPECT_EQ(keys_in_text_order(dump_compact(value)), sorted);
}

TEST(WorkspaceWrite, FullSessionGoldenText) {
  // Shows where the optional keys go: exitCode stands between createdAt and tuiMode, not at the
  // end, and the taskbar is a nested object followed by its own time.
  EXPECT_EQ(compact_text(full_session()),
            R"({"id":"s1","projectId":"p1","title":"bash","titleRenamed":true,"cwd":"/home/u",)"
            R"("shellId":"bash","status":"exited","createdAt":"2026-01-02T03:04:05.000Z",)"
            R"("exitCode":3,"tuiMode":"fullscreen","activity":"active",)"
            R"("activitySince":"2026-01-02T03:04:06.000Z","interactedAt":"2026-01-02T03:04:07.000Z",)"
            R"("taskbar":{"state":"paused","progress":40},"taskbarSince":"2026-01-02T03:04:08.000Z",)"
            R"("fullscreenApp":true})");
}

TEST(WorkspaceWrite, TaskbarProgressShapes) {
  // Clear and Indeterminate carry the numbers 7 and 9 here to prove that a progress value is
  // dropped for states that do not use it. A progress of 0 is still written for Paused.
  const struct {
    TaskbarProgress p;
    const char* text;
  } cases[] = {
      {{TaskbarState::Clear, 7}, R"({"state":"clear"})"},
      {{TaskbarState::Value, 40}, R"({"state":"value","progress":40})"},
      {{TaskbarState::Error, 100}, R"({"state":"error","progress":100})"},
      {{TaskbarState::Indeterminate, 9}, R"({"state":"indeterminate"})"},
      {{TaskbarState::Paused, 0}, R"({"state":"paused","progress":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_text(c.p), c.text);
    auto back = read_record_text<TaskbarProgress>(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->state, c.p.state);
    // Progress is compared just for states that write it; the 7 of the Clear row is not in the
    // text and so cannot come back.
    if (taskbar_state_has_progress(c.p.state)) {
      EXPECT_EQ(back->progress, c.p.progress);
    }
  }
  // A state that shows progress requires the number: the reader reports it as an error instead of
  // assuming 0.
  auto no_progress = read_record_text<TaskbarProgress>(R"({"state":"value"})");
  ASSERT_FALSE(no_progress);
  EXPECT_NE(no_progress.error().find("\"progress\""), std::string::npos);
  auto bad_state = read_record_text<TaskbarProgress>(R"({"state":"half"})");
  ASSERT_FALSE(bad_state);
  EXPECT_NE(bad_state.error().find("unknown variant"), std::string::npos);
  // A clear taskbar is left out of the session record.
  TerminalSession s = minimal_running_session();
  // Only the Clear state hides the taskbar key. Indeterminate has no number to write but still
  // appears.
  s.taskbar = {TaskbarState::Indeterminate, 0};
  EXPECT_NE(compact_text(s).find(R"("taskbar":{"state":"indeterminate"})"), std::string::npos);
}

TEST(WorkspaceWrite, DeviceEntryGoldenTexts) {
  // A device with nothing optional set. Its false online is written, but false accountBound and
  // pushReady, the empty list of viewed sessions and the unset strings are left out. The port
  // bridging object is written in full even at its defaults.
  DeviceEntry d;
  d.id = "dev1";
  d.name = "Phone";
  d.platform = "ios";
  d.added_at = "2026-01-01T00:00:00.000Z";
  d.last_seen_at = "2026-01-02T00:00:00.000Z";
  EXPECT_EQ(compact_text(d),
            R"({"id":"dev1","name":"Phone","platform":"ios","addedAt":"2026-01-01T00:00:00.000Z",)"
            R"("lastSeenAt":"2026-01-02T00:00:00.000Z","online":false,)"
            R"("portBridging":{"enabled":false,"bridges":[],"autoDisableMinutes":5,"keepAlive":false}})");
  // The bridge inside shows the same order as a bridge written alone, and its label is present
  // because it is set.
  EXPECT_EQ(compact_text(full_device()),
            R"({"id":"dev1","name":"Phone","platform":"ios","addedAt":"2026-01-01T00:00:00.000Z",)"
            R"("lastSeenAt":"2026-01-02T00:00:00.000Z","online":true,"accountBound":true,)"
            R"("pushReady":true,"viewingSessionIds":["s1","s2"],"portBridging":{"enabled":true,)"
            R"("bridges":[{"id":"b1","port":3000,"server":"client","label":"web","enabled":false}],)"
            R"("autoDisableMinutes":5,"keepAlive":false},"keyFingerprint":"SHA256:abc","via":"lan"})");
  EXPECT_EQ(pretty_text(d),
            "{\n  \"id\": \"dev1\",\n  \"name\": \"Phone\",\n  \"platform\": \"ios\",\n"
            "  \"addedAt\": \"2026-01-01T00:00:00.000Z\",\n"
            "  \"lastSeenAt\": \"2026-01-02T00:00:00.000Z\",\n  \"online\": false,\n"
            "  \"portBridging\": {\n    \"enabled\": false,\n    \"bridges\": [],\n"
            "    \"autoDisableMinutes\": 5,\n    \"keepAlive\": false\n  }\n}");
}

TEST(WorkspaceWrite, ListingsAndBridgeStatusGoldenTexts) {
  // The state is written as a lower-case word, and the detail key exists only when there is a
  // detail.
  EXPECT_EQ(compact_text(PortBridgeStatus{"b1", BridgeState::Conflict, "port taken"}),
            R"({"bridgeId":"b1","state":"conflict","detail":"port taken"})");
  EXPECT_EQ(compact_text(PortBridgeStatus{"b2", BridgeState::Offline, std::nullopt}),
            R"({"bridgeId":"b2","state":"offline"})");
  EXPECT_EQ(compact_text(DirectoryListing{"/home", "/", {{"u", "/home/u"}}}),
            R"({"path":"/home","parentPath":"/","directories":[{"name":"u","path":"/home/u"}]})");
  // The root folder has no parent, so that key is absent, but an empty folder list is still
  // written as [].
  EXPECT_EQ(compact_text(DirectoryListing{"/", std::nullopt, {}}), R"({"path":"/","directories":[]})");
  // The size is the largest unsigned 64-bit number, 2^64 - 1, which must come out digit for digit;
  // passing it through a double would round it. The folder entry writes its size of 0 but no
  // modification time.
  EXPECT_EQ(compact_text(FileListing{"/d", "/", {{"a", "/d/a", false, 18446744073709551615ull, "t"},
                                                 {"b", "/d/b", true, 0, std::nullopt}}}),
            R"({"path":"/d","parentPath":"/","entries":[{"name":"a","path":"/d/a","isDir":false,)"
            R"("size":18446744073709551615,"modifiedAt":"t"},{"name":"b","path":"/d/b","isDir":true,)"
            R"("size":0}]})");
}

TEST(WorkspaceWrite, InvalidUtf8IsReplacedNotFatal) {
  Project p = full_project();
  // The explicit length of 4 covers three letters and one byte that cannot occur in UTF-8.
  p.name = std::string("bad\xff", 4);
  EXPECT_EQ(compact_text(p).find("\xff"), std::string::npos);
  // The bad byte becomes U+FFFD, whose UTF-8 form is EF BF BD, and the rest of the name is kept.
  // Without replacement the JSON library would throw while dumping.
  EXPECT_NE(compact_text(p).find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(WorkspaceWrite, EveryRecordRoundTrips) {
  // Pairs of filled and sparse records cover optional keys both when they are written and when
  // they have to be restored from their absence.
  expect_round_trip(full_project());
  expect_round_trip(Project{"p", "n", "/", false, std::nullopt, false});
  expect_round_trip(minimal_running_session());
  expect_round_trip(full_session());
  expect_round_trip(full_device());
  expect_round_trip(PortBridgeStatus{"b1", BridgeState::Disabled, "x"});
  expect_round_trip(TaskbarProgress{TaskbarState::Error, 12});
  expect_round_trip(DirectoryListing{"/a", "/", {{"b", "/a/b"}}});
  expect_round_trip(FileListing{"/a", std::nullopt, {{"f", "/a/f", false, 12, "t"}}});
}

// ---- reading -------------------------------------------------------------------------------------

TEST(WorkspaceRead, ProjectRules) {
  struct Case {
    std::string text;
    bool ok;
    const char* needle;  // part of the error, or empty
  };
  // The outer object is level 1, so 127 arrays inside it reach level 128, the deepest nesting
  // accepted. The limit counts even in a value under an unknown key, which is skipped otherwise.
  const std::string deep_ok = R"({"id":"p","name":"n","path":"/","persistent":true,"x":)" +
                              std::string(127, '[') + std::string(127, ']') + "}";
  // One more array makes 129 levels, and the error has to mention the limit of 128.
  const std::string deep_bad = R"({"id":"p","name":"n","path":"/","persistent":true,"x":)" +
                               std::string(128, '[') + std::string(128, ']') + "}";
  // In array form the last place, pathMissing, may be dropped, but createdAt needs a null to hold
  // its place: five elements pass, four and seven do not. In object form createdAt may be null,
  // while pathMissing may be absent but not null. Text after the value is refused, even a lone
  // comma.
  const Case cases[] = {
      {R"({"id":"p","name":"n","path":"/","persistent":true})", true, ""},
      {R"({"unknown":{"a":[1,{"b":2}]},"id":"p","name":"n","path":"/","persistent":true})", true, ""},
      {R"({"id":"p","name":"n","path":"/","persistent":true,"createdAt":null,"pathMissing":false})", true, ""},
      {R"(["p","n","/",true,null])", true, ""},
      {R"(["p","n","/",true,"t",true])", true, ""},
      {deep_ok, true, ""},
      {R"({"id":"p","name":"n","path":"/"})", false, "\"persistent\" is missing"},
      {R"({"persistent":true})", false, "\"id\" is missing"},
      {R"({"id":"p","name":"n","path":"/","path":"/x","persistent":true})", false, "\"path\" is given twice"},
      {R"({"id":"p","name":"n","path":"/","persistent":"yes"})", false, "\"persistent\""},
      {R"({"id":"p","name":"n","path":"/","persistent":true,"pathMissing":null})", false, "\"pathMissing\""},
      {R"({"id":"p","name":"n","path":null,"persistent":true})", false, "\"path\""},
      {R"(["p","n","/",true])", false, "invalid length 4, expected struct Project with 6 elements"},
      {R"(["p","n","/",true,null,false,1])", false, "struct Project with 6 elements"},
      {R"({"id":"p","name":"n","path":"/","persistent":true} x)", false, ""},
      {R"({"id":"p","name":"n","path":"/","persistent":true},)", false, ""},
      {deep_bad, false, "128"},
      {"", false, ""},
      {"42", false, "struct Project"},
  };
  for (const Case& c : cases) {
    auto r = read_record_text<Project>(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text.substr(0, 80) << (r ? "" : " -> " + r.error());
    // An empty needle means that any error will do; those rows check the refusal and not its
    // wording.
    if (!r && *c.needle) {
      EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text.substr(0, 80) << " -> " << r.error();
    }
  }
  // The five-element form leaves pathMissing at false and turns the null into an empty creation
  // time.
  auto minimal = read_record_text<Project>(R"(["p","n","/",true,null])");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->path_missing);
  EXPECT_FALSE(minimal->created_at);
}

TEST(WorkspaceRead, TerminalSessionRules) {
  // Holds the seven required keys without the outer braces, so a row can append more keys before
  // the object is closed.
  const std::string base =
      R"("id":"s1","projectId":"p1","title":"bash","cwd":"/","shellId":"bash","status":"running","createdAt":"t")";
  struct Case {
    std::string extra;
    bool ok;
    const char* needle;
  };
  // Each extra starts with a comma because it follows the base text. The exit code takes up to
  // 4294967295, the largest unsigned 32-bit number, and one more is refused. A mode may also be an
  // object with the mode as its key, but only with null as the value. The second status clashes
  // with the one in the base.
  const Case cases[] = {
      {"", true, ""},
      {R"(,"tuiMode":"inline","activity":"active")", true, ""},
      {R"(,"tuiMode":{"fullscreen":null})", true, ""},
      {R"(,"exitCode":null,"activitySince":null,"interactedAt":null,"taskbarSince":null)", true, ""},
      {R"(,"exitCode":4294967295)", true, ""},
      {R"(,"tuiMode":"wide")", false, "unknown variant \"wide\""},
      {R"(,"tuiMode":{"inline":1})", false, "\"tuiMode\""},
      {R"(,"activity":"busy")", false, "unknown variant \"busy\""},
      {R"(,"activity":null)", false, "\"activity\""},
      {R"(,"exitCode":4294967296)", false, "\"exitCode\""},
      {R"(,"exitCode":-1)", false, "\"exitCode\""},
      {R"(,"exitCode":"0")", false, "\"exitCode\""},
      {R"(,"titleRenamed":null)", false, "\"titleRenamed\""},
      {R"(,"status":"exited")", false, "\"status\" is given twice"},
      {R"(,"taskbar":{"state":"value"})", false, "\"progress\""},
  };
  for (const Case& c : cases) {
    const std::string text = "{" + base + c.extra + "}";
    auto r = read_record_text<TerminalSession>(text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << text << (r ? "" : " -> " + r.error());
    if (!r && *c.needle) {
      EXPECT_NE(r.error().find(c.needle), std::string::npos) << text << " -> " << r.error();
      // The outer record is named even when the fault lies in a nested one, as with the taskbar
      // that lacks its progress.
      EXPECT_NE(r.error().find("struct TerminalSession"), std::string::npos) << r.error();
    }
  }
  // Keys left out of the text must end up as the same defaults that a new session has.
  auto plain = read_record_text<TerminalSession>("{" + base + "}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->tui_mode, TuiMode::Canonical);
  EXPECT_EQ(plain->activity, Activity::Idle);
  EXPECT_EQ(plain->taskbar.state, TaskbarState::Clear);
  EXPECT_FALSE(plain->title_renamed);

  for (const char* required : {"id", "projectId", "title", "cwd", "shellId", "status", "createdAt"}) {
    // Parsed afresh in each pass, so exactly one key is missing and the error can be tied to it.
    auto full = nlohmann::json::parse("{" + base + "}");
    full.erase(required);
    auto r = deserialize_terminal_session_map(full);
    ASSERT_FALSE(r) << required;
    EXPECT_NE(r.error().find(std::string("\"") + required + "\" is missing"), std::string::npos)
        << r.error();
  }
}

TEST(WorkspaceRead, TerminalSessionArrayForms) {
  const TerminalSession full = full_session();
  nlohmann::json array = nlohmann::json::array();
  const auto ordered = nlohmann::ordered_json::parse(compact_text(full));
  // Builds the array form from the object's values in written order. Each item is dumped and
  // parsed again because the ordered and the plain JSON types are different types.
  for (const auto& item : ordered) array.push_back(nlohmann::json::parse(item.dump()));
  // Guards the steps below: the indexes 15 and 14 are the last two places only if the full session
  // wrote all its keys.
  ASSERT_EQ(array.size(), 16u);
  auto sixteen = deserialize_terminal_session_map(array);
  ASSERT_TRUE(sixteen) << sixteen.error();
  EXPECT_EQ(*sixteen, full);
  // Removes the place of fullscreenApp, the last one. It may be missing, and the flag then falls
  // back to false.
  array.erase(15);
  auto fifteen = deserialize_terminal_session_map(array);
  ASSERT_TRUE(fifteen) << fifteen.error();
  EXPECT_FALSE(fifteen->fullscreen_app);
  // Now the place of taskbarSince is gone too. It is optional in object form, but an array must
  // keep its place, so 14 elements are refused.
  array.erase(14);
  auto fourteen = deserialize_terminal_session_map(array);
  ASSERT_FALSE(fourteen);
  EXPECT_NE(fourteen.error().find("struct TerminalSession with 16 elements"), std::string::npos)
      << fourteen.error();
}

TEST(WorkspaceRead, DeviceEntryDefaultsAndRules) {
  // The publicKey belongs to the stored device, not to this record, so it is skipped here like an
  // unknown key.
  auto d = read_record_text<DeviceEntry>(
      R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l","publicKey":"k"})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->online);
  EXPECT_EQ(d->port_bridging, DevicePortBridging{});
  EXPECT_EQ(d->port_bridging.auto_disable_minutes, 5u);
  auto missing = read_record_text<DeviceEntry>(R"({"id":"d","name":"n","platform":"p","addedAt":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("\"lastSeenAt\" is missing"), std::string::npos);
  // The fault is three levels down: the device holds the bridging, which holds a bridge with a
  // port above 65535.
  auto nested = read_record_text<DeviceEntry>(
      R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l",)"
      R"("portBridging":{"bridges":[{"id":"b","port":70000,"server":"host"}]}})");
  ASSERT_FALSE(nested);
  // The message has to name both the outer device and the inner bridge, so a reader can find the
  // way to the bad key.
  EXPECT_NE(nested.error().find("struct DeviceEntry"), std::string::npos) << nested.error();
  EXPECT_NE(nested.error().find("struct PortBridge"), std::string::npos) << nested.error();
  EXPECT_NE(nested.error().find("\"port\""), std::string::npos) << nested.error();
}

TEST(WorkspaceRead, ProjectFromGenericValue) {
  // Reads a value built in code, which has no source text; the rule for missing keys is the same
  // as for text.
  auto r = deserialize_project_map(nlohmann::json{{"id", "p"}, {"name", "n"}, {"path", "/"}, {"persistent", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->persistent);
  auto bad = deserialize_project_map(nlohmann::json{{"id", "p"}, {"name", "n"}, {"path", "/"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("\"persistent\" is missing"), std::string::npos);
}

}  // namespace
}  // namespace pellora::state

namespace pellora::state {
namespace {

TEST(WorkspaceRead, ErrorsTellLineAndColumn) {
  struct Case {
    std::string text;
    const char* needle;
  };
  const Case cases[] = {
      // the repeated key itself
      {"{\n  \"id\": \"p\",\n  \"name\": \"n\",\n  \"id\": \"q\"\n}", "\"id\" is given twice at line 4 column 3"},
      // the value of the wrong type
      {"{\n  \"id\": \"p\",\n  \"name\": \"n\",\n  \"path\": \"/\",\n  \"persistent\": 1\n}",
       "\"persistent\": expected a boolean, found an integer at line 5 column 17"},
      // the end of the object that lacks the key
      {"{\"id\":\"p\",\"name\":\"n\",\"path\":\"/\"}", "\"persistent\" is missing at line 1 column 32"},
      // the end of a short array
      {"[\"p\",\"n\",\"/\",true]", "struct Project with 6 elements at line 1 column 18"},
      // text after the value
      {"{\"id\":\"p\",\"name\":\"n\",\"path\":\"/\",\"persistent\":true}\nx", "line 2, column 1"},
      // the bracket that opens level 129
      {"{\"x\":\n" + std::string(128, '[') + std::string(128, ']') + "}", "line 2 column 128"},
  };
  for (const Case& c : cases) {
    auto r = read_record_text<Project>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text.substr(0, 60) << " -> " << r.error();
  }
  // A nested record tells the position once, inside it.
  auto nested = read_record_text<DeviceEntry>(
      "{\"id\":\"d\",\"name\":\"n\",\"platform\":\"p\",\"addedAt\":\"a\",\"lastSeenAt\":\"l\",\n"
      "\"portBridging\":{\"bridges\":[{\"id\":\"b\",\"port\":-1,\"server\":\"host\"}]}}");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("at line 2 column 45"), std::string::npos) << nested.error();
  // The first and the last match are the same place, so the position occurs once. The check above
  // has already shown that it is there at all; otherwise two failed searches would also compare
  // equal.
  EXPECT_EQ(nested.error().find(" at line "), nested.error().rfind(" at line ")) << nested.error();
}

}  // namespace
}  // namespace pellora::state
