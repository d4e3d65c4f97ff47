// The keeper messages: the writer against hand-written goldens, and the strict reader.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "wire/control.h"
#include "wire/keeper_frame.h"

namespace pellora::wire {
namespace {

// A message and its exact JSON text. The text serves both ways: as what the writer must give and
// as what the reader is fed.
struct Golden {
  Control control;
  std::string json;
};

// At least one message of each type, with a second where an optional value changes the text.
// Absent values are written as null (cwd, pid, appPid, exited, error), but an empty relaunch list
// is left out. Integers go up to the limits of their types, and kAbsentHandle is written as the
// plain number 18446744073709551615. Meta is an ordinary string, so JSON inside it is escaped and
// not nested.
std::vector<Golden> goldens() {
  return {
      {Control{Control::Hello{5, KeeperRole::App, 4242, R"(C:\Program Files\Pellora\pellora.exe)",
                              {"--headless", "--clean-environment"}}},
       R"({"t":"hello","protocol":5,"role":"app","pid":4242,"exe":"C:\\Program Files\\Pellora\\pellora.exe","relaunch":["--headless","--clean-environment"]})"},
      {Control{Control::Hello{5, KeeperRole::Replace, 7, "", {}}},
       R"({"t":"hello","protocol":5,"role":"replace","pid":7,"exe":""})"},
      {Control{Control::Welcome{5,
                                100,
                                "keeper.exe",
                                4242,
                                {SessionInfo{"s1", 300, 120, 30, R"({"tab":1})", std::nullopt},
                                 SessionInfo{"s2", std::nullopt, 80, 24, "", 1}}}},
       R"({"t":"welcome","protocol":5,"hostPid":100,"hostExe":"keeper.exe","appPid":4242,"sessions":[{"id":"s1","pid":300,"cols":120,"rows":30,"meta":"{\"tab\":1}","exited":null},{"id":"s2","pid":null,"cols":80,"rows":24,"meta":"","exited":1}]})"},
      {Control{Control::Welcome{5, 100, "", std::nullopt, {}}},
       R"({"t":"welcome","protocol":5,"hostPid":100,"hostExe":"","appPid":null,"sessions":[]})"},
      {Control{Control::Busy{}}, R"({"t":"busy"})"},
      {Control{Control::Spawn{7,
                              "s1",
                              {"pwsh.exe", "-NoLogo"},
                              std::nullopt,
                              {{"TERM", "xterm-256color"}, {"PELLORA_SESSION", "s1"}},
                              120,
                              30,
                              "m"}},
       R"({"t":"spawn","req":7,"id":"s1","argv":["pwsh.exe","-NoLogo"],"cwd":null,"env":[["TERM","xterm-256color"],["PELLORA_SESSION","s1"]],"cols":120,"rows":30,"meta":"m"})"},
      {Control{Control::Spawn{8, "s2", {"cmd.exe"}, R"(C:\work)", {}, 80, 25, ""}},
       R"({"t":"spawn","req":8,"id":"s2","argv":["cmd.exe"],"cwd":"C:\\work","env":[],"cols":80,"rows":25,"meta":""})"},
      {Control{Control::Attach{"s1"}}, R"({"t":"attach","id":"s1"})"},
      {Control{Control::Resize{"s1", 65535, 0}}, R"({"t":"resize","id":"s1","cols":65535,"rows":0})"},
      {Control{Control::Kill{"s1"}}, R"({"t":"kill","id":"s1"})"},
      {Control{Control::Close{"s1"}}, R"({"t":"close","id":"s1"})"},
      {Control{Control::SetMeta{"s1", "line\nbreak \"q\" \x01"}},
       R"({"t":"setMeta","id":"s1","meta":"line\nbreak \"q\" \u0001"})"},
      {Control{Control::Shutdown{true}}, R"({"t":"shutdown","killAll":true})"},
      {Control{Control::HandoffReady{}}, R"({"t":"handoffReady"})"},
      {Control{Control::BeginHandoff{}}, R"({"t":"beginHandoff"})"},
      {Control{Control::Refresh{4294967295u}}, R"({"t":"refresh","appPid":4294967295})"},
      {Control{Control::Adopt{9, "s3", 1, 2, kAbsentHandle, 4, 5, 6, 7, 80, 25, ""}},
       R"({"t":"adopt","req":9,"id":"s3","reader":1,"writer":2,"signal":18446744073709551615,"reference":4,"server":5,"client":6,"clientWait":7,"cols":80,"rows":25,"meta":""})"},
      {Control{Control::Spawned{7, 300, std::nullopt}},
       R"({"t":"spawned","req":7,"pid":300,"error":null})"},
      {Control{Control::Spawned{8, std::nullopt, "the program was not found"}},
       R"({"t":"spawned","req":8,"pid":null,"error":"the program was not found"})"},
      {Control{Control::Exited{"s1", 0}}, R"({"t":"exited","id":"s1","code":0})"},
      {Control{Control::PrepareHandoff{}}, R"({"t":"prepareHandoff"})"},
      {Control{Control::Grids{"s1", {{0, 120, 30}, {18446744073709551615ULL, 80, 24}}}},
       R"({"t":"grids","id":"s1","grids":[{"offset":0,"cols":120,"rows":30},{"offset":18446744073709551615,"cols":80,"rows":24}]})"},
      {Control{Control::Resized{"s1", 100, 40}}, R"({"t":"resized","id":"s1","cols":100,"rows":40})"},
      {Control{Control::HandoffStarted{std::nullopt}}, R"({"t":"handoffStarted","appPid":null})"},
      {Control{Control::Refreshing{4242}}, R"({"t":"refreshing","appPid":4242})"},
  };
}

// Key order, null values and escapes are all part of the text compared here, so changing any of
// them in the writer fails this test even if the reader would still accept the result.
TEST(Control, EveryMessageMatchesItsGoldenAndReadsBack) {
  // Holds the variant index of each message type seen. It is a set because some types, such as
  // hello and spawn, have more than one golden.
  std::set<std::size_t> covered;
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.json);
    covered.insert(g.control.msg.index());
    EXPECT_EQ(control_to_json(g.control), g.json);
    auto read = control_from_json(g.json);
    // Stops before the value is used: a failed read holds only an error.
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == g.control);
  }
  // A type added to Control::Message without a golden leaves the set one short and fails here.
  EXPECT_EQ(covered.size(), std::variant_size_v<Control::Message>);
}

TEST(Control, UnreadableMessagesAreBadFrames) {
  // The arrays sit under a key that busy does not know, so the depth limit must hold for skipped
  // values too. A reader that called itself once per level without a limit could run out of stack
  // here.
  const std::string deep = R"({"t":"busy","x":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}";
  struct Case {
    const char* what;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"unknown tag", R"({"t":"launch","id":"s1"})"},
      {"duplicate key", R"({"t":"attach","id":"a","id":"b"})"},
      {"duplicate tag", R"({"t":"busy","t":"busy"})"},
      {"missing tag", R"({"id":"s1"})"},
      {"tag not a string", R"({"t":4})"},
      {"spawn without env",
       R"({"t":"spawn","req":1,"id":"s","argv":["a"],"cwd":null,"cols":80,"rows":24,"meta":""})"},
      {"cols 70000",
       R"({"t":"spawn","req":1,"id":"s","argv":[],"env":[],"cols":70000,"rows":24,"meta":""})"},
      {"pid -1", R"({"t":"hello","protocol":5,"role":"app","pid":-1,"exe":""})"},
      {"pid past 32 bits", R"({"t":"hello","protocol":5,"role":"app","pid":4294967296,"exe":""})"},
      {"req past 64 bits", R"({"t":"spawned","req":18446744073709551616,"pid":null,"error":null})"},
      {"cols 80.0", R"({"t":"resize","id":"s1","cols":80.0,"rows":24})"},
      {"rows 2e1", R"({"t":"resize","id":"s1","cols":80,"rows":2e1})"},
      {"trailing text", R"({"t":"busy"} x)"},
      {"a second value", R"({"t":"busy"}{})"},
      {"welcome without sessions",
       R"({"t":"welcome","protocol":5,"hostPid":1,"hostExe":"","appPid":null})"},
      {"100,000 nested arrays under an unknown key", deep},
      {"unknown role", R"({"t":"hello","protocol":5,"role":"boss","pid":1,"exe":""})"},
      {"relaunch null", R"({"t":"hello","protocol":5,"role":"app","pid":1,"exe":"","relaunch":null})"},
      {"id not a string", R"({"t":"kill","id":7})"},
      {"code as text", R"({"t":"exited","id":"s","code":"0"})"},
      {"env pair of three", R"({"t":"spawn","req":1,"id":"s","argv":[],"env":[["A","1","x"]],"cols":1,"rows":1,"meta":""})"},
      {"env value not a string", R"({"t":"spawn","req":1,"id":"s","argv":[],"env":[["A",1]],"cols":1,"rows":1,"meta":""})"},
      {"session without meta",
       R"({"t":"welcome","protocol":5,"hostPid":1,"hostExe":"","sessions":[{"id":"s","cols":1,"rows":1}]})"},
      {"grid offset negative", R"({"t":"grids","id":"s","grids":[{"offset":-5,"cols":1,"rows":1}]})"},
      {"killAll as number", R"({"t":"shutdown","killAll":1})"},
      {"not an object", R"(["busy"])"},
      {"a bare string", R"("busy")"},
      {"string not UTF-8", "{\"t\":\"kill\",\"id\":\"\xC3\x28\"}"},
      {"lone surrogate escape", R"({"t":"kill","id":"\ud800"})"},
      {"empty text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(control_from_json(c.json));
    const Bytes payload(c.json.begin(), c.json.end());
    // The same text as the payload of a kind 1 frame gives a BadFrame value, not a read error: the
    // frame was whole, only its content was unusable, so a caller can count it and read on.
    EXPECT_EQ(keeper_parse_frame(1, payload), KeeperFrame(BadFrame{}));
  }
}

// What the reader accepts although the writer would never write it so: keys in another order,
// unknown keys with values of any type, optional values left out, and whitespace around the value.
// An absent optional key reads the same as null.
TEST(Control, ReadsLeniently) {
  struct Case {
    const char* what;
    std::string json;
    Control expected;
  };
  const std::vector<Case> cases = {
      {"tag written last", R"({"id":"s1","cols":80,"rows":24,"t":"resize"})",
       Control{Control::Resize{"s1", 80, 24}}},
      {"busy with an unknown key", R"({"t":"busy","extra":{"deep":[1,2,{"x":null}]}})",
       Control{Control::Busy{}}},
      {"resize with unknown keys", R"({"t":"resize","id":"s1","zoom":1.5,"cols":80,"rows":24,"why":[]})",
       Control{Control::Resize{"s1", 80, 24}}},
      {"welcome without appPid", R"({"t":"welcome","protocol":5,"hostPid":1,"hostExe":"k","sessions":[]})",
       Control{Control::Welcome{5, 1, "k", std::nullopt, {}}}},
      {"welcome with null appPid",
       R"({"t":"welcome","protocol":5,"hostPid":1,"hostExe":"k","appPid":null,"sessions":[]})",
       Control{Control::Welcome{5, 1, "k", std::nullopt, {}}}},
      {"session without pid and exited, with unknown keys",
       R"({"t":"welcome","protocol":5,"hostPid":1,"hostExe":"k","sessions":[{"meta":"m","rows":2,"cols":3,"id":"s","new":true}]})",
       Control{Control::Welcome{5, 1, "k", std::nullopt, {SessionInfo{"s", std::nullopt, 3, 2, "m", std::nullopt}}}}},
      {"spawn without cwd",
       R"({"t":"spawn","req":1,"id":"s","argv":["a"],"env":[],"cols":80,"rows":24,"meta":""})",
       Control{Control::Spawn{1, "s", {"a"}, std::nullopt, {}, 80, 24, ""}}},
      {"hello without relaunch", R"({"t":"hello","protocol":5,"role":"replace","pid":9,"exe":"x"})",
       Control{Control::Hello{5, KeeperRole::Replace, 9, "x", {}}}},
      {"spawned without pid and error", R"({"t":"spawned","req":3})",
       Control{Control::Spawned{3, std::nullopt, std::nullopt}}},
      {"handoffStarted without appPid", R"({"t":"handoffStarted"})",
       Control{Control::HandoffStarted{std::nullopt}}},
      {"whitespace around the value", " \n\t{ \"t\" : \"kill\" , \"id\" : \"s\" } \r\n ",
       Control{Control::Kill{"s"}}},
      {"escapes in strings", R"({"t":"kill","id":"\u00e9\ud83d\ude00\/"})",
       Control{Control::Kill{"\xC3\xA9\xF0\x9F\x98\x80/"}}},
      {"negative zero", R"({"t":"exited","id":"s","code":-0})", Control{Control::Exited{"s", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = control_from_json(c.json);
    // The error text is printed when a message that should be readable is refused, and the test
    // ends before the missing value is used.
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == c.expected);
  }
}

// The whole error text is compared, so a change of wording in the reader has to be made here as
// well.
TEST(Control, FailuresSayWhatWasWrong) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Each text leads from the outside in: the message's tag, the key, the item in a list, then the
  // reason. Items count from 0, so the bad cols in the second session is reported as item 1. An
  // unknown tag has no message to name and gets a sentence of its own.
  const std::vector<Case> cases = {
      {R"({"t":"launch"})", R"("launch" is not a keeper message)"},
      {R"({"t":"attach","id":"a","id":"b"})", R"(a "attach" message: the key "id" is given twice)"},
      {R"({"t":"resize","id":"s","cols":70000,"rows":1})",
       R"(a "resize" message: "cols": 70000 does not fit an unsigned 16-bit integer)"},
      {R"({"t":"welcome","protocol":5,"hostPid":1,"hostExe":""})",
       R"(a "welcome" message: the key "sessions" is missing)"},
      {R"({"t":"welcome","protocol":5,"hostPid":1,"hostExe":"","sessions":[{"id":"s","cols":1,"rows":1,"meta":""},{"id":"s","cols":-1,"rows":1,"meta":""}]})",
       R"(a "welcome" message: "sessions": item 1: "cols": -1 does not fit an unsigned 16-bit integer)"},
  };
  for (const auto& c : cases) {
    auto read = control_from_json(c.json);
    // A message that is accepted has no error to compare, so the test stops here and prints the
    // JSON.
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error);
  }
}

// FF can never occur in UTF-8. The writer puts U+FFFD, the bytes EF BF BD, in its place, so the
// output stays valid JSON that the strict reader takes. The original byte is lost: reading back
// gives the replaced id, not the one that was written.
TEST(Control, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The literal is split because a hexadecimal escape takes every hexadecimal digit that follows,
  // and b is one.
  const Control c{Control::Kill{"a\xFF" "b"}};
  EXPECT_EQ(control_to_json(c), "{\"t\":\"kill\",\"id\":\"a\xEF\xBF\xBD" "b\"}");
  auto read = control_from_json(control_to_json(c));
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == (Control{Control::Kill{"a\xEF\xBF\xBD" "b"}}));
}

}  // namespace
}  // namespace pellora::wire
