// The UI pipe's message families: what each reader accepts, defaults and refuses, the written form,
// and that every variant reads back as written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/ui_messages.h"

namespace pellora::wire {
namespace {

// Runs UI pipe messages through the readers and the writer, comparing whole message values in one
// direction and exact text in the other. Literal JSON goes into client_msg_from_json and
// host_msg_from_json, to_json_text is held against fixed strings, and the last test chains the two
// by writing a message, reading it back and comparing. The two builders here supply deep calls and
// hello texts. nest needs at least one level, because levels - 1 is unsigned and would wrap at
// zero; nest(127) is one object around 126 arrays.
std::string nest(std::size_t levels) {
  // A call whose args hold `levels` - 1 nested arrays: the message object is the first level.
  return R"({"t":"call","op":"a","label":"w","args":)" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

// Holds members without the outer braces and without a pid, so that each case can supply a good
// pid, a bad one or none.
const char* kHelloHead = R"("t":"hello","protocol":1,"build":{"version":"1","stamp":"0-0"})";

// extra is pasted in directly after the head, so it must be empty or start with a comma.
std::string hello_with(const std::string& extra) {
  return std::string("{") + kHelloHead + extra + "}";
}

TEST(ClientMsgReader, DecodesTheseInputs) {
  struct Case {
    std::string text;
    ClientMsg expected;
  };
  // Only build and pid are set. The comparison therefore also pins the member defaults of Hello,
  // including a protocol equal to the 1 in the head, for keys that are absent or null.
  Hello defaults;
  defaults.build = {"1", "0-0"};
  defaults.pid = 7;
  // The tag may stand last, and an unknown tag gives Unknown without its other keys being checked,
  // so a pid of "x" does no harm. Inside args a repeated key is allowed and the later value wins,
  // giving k = 2. An error of 5 beside the outcome "window" is ignored, since only "failed" reads
  // that key.
  const std::vector<Case> cases = {
      {R"({"op":"a","label":"w","t":"call"})", {ClientMsg::Call{std::nullopt, "a", "w", nullptr}}},
      {R"({"t":"call","id":null,"op":"a","label":"w","args":{"k":1,"k":2}})",
       {ClientMsg::Call{std::nullopt, "a", "w", nlohmann::json{{"k", 2}}}}},
      {R"({"t":"call","id":18446744073709551615,"op":"a","label":"w","args":[1,"x",null]})",
       {ClientMsg::Call{18446744073709551615ULL, "a", "w", nlohmann::json::array({1, "x", nullptr})}}},
      {R"({"t":"zzz","pid":"x"})", {ClientMsg::Unknown{}}},
      {R"({"t":"unknownFrame"})", {ClientMsg::Unknown{}}},
      {hello_with(R"(,"pid":7)"), {defaults}},
      {hello_with(R"(,"pid":7,"sessionId":null,"identifier":null,"focusSession":null,"x":[1])"),
       {defaults}},
      {R"({"t":"opened","request":3,"label":"w","outcome":"failed","error":"boom"})",
       {ClientMsg::Opened{3, "w", {OpenOutcome::Failed{"boom"}}}}},
      {R"({"t":"opened","request":3,"label":"w","outcome":"window","error":5})",
       {ClientMsg::Opened{3, "w", {OpenOutcome::Window{}}}}},
      {R"({"t":"opened","request":4,"label":"w","outcome":"noNativeWindow"})",
       {ClientMsg::Opened{4, "w", {OpenOutcome::NoNativeWindow{}}}}},
      {R"({"t":"geometry","observed":{"minimized":false,"maximized":true,"x":-32000,"y":0,"width":10,"height":20,"scaleFactor":2}})",
       {ClientMsg::Geometry{{false, true, -32000, 0, 10, 20, 2.0}}}},
      {R"({"t":"focused","label":"w","focused":true})", {ClientMsg::Focused{"w", true}}},
      {R"({"t":"closed","label":"w","byUser":false})", {ClientMsg::Closed{"w", false}}},
      {R"({"t":"goodbye","reason":"quit"})", {ClientMsg::Goodbye{"quit"}}},
      {nest(127), {ClientMsg::Call{std::nullopt, "a", "w", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = client_msg_from_json(c.text);
    ASSERT_TRUE(got) << got.error();
    // The expected call has null args, so the 126 arrays are dropped before the comparison. get_if
    // gives a null pointer for other variants, which the condition tests first.
    if (auto* call = std::get_if<ClientMsg::Call>(&got->msg); call && c.text == nest(127)) {
      call->args = nullptr;  // the nesting itself is what counts here
    }
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ClientMsgReader, RefusesTheseInputs) {
  // Besides missing, repeated and mistyped keys, these fix some finer lines. Null is refused for
  // reason and windows, although sessionId and identifier take it. A pid of 4294967296 is one past
  // 32 bits, and 1.0 is not an integer. Width may not be negative, while x and y may. An entry
  // holding only focused is too little for windows or reopen. nest(128) is one level past the
  // limit.
  const std::vector<std::string> cases = {
      R"({"op":"a","label":"w"})",
      R"({"t":"call","t":"call","op":"a","label":"w"})",
      R"({"t":3,"op":"a","label":"w"})",
      R"({"t":"call","op":"a","op":"b","label":"w"})",
      R"({"t":"call","op":"a"})",
      R"({"t":"call","id":-1,"op":"a","label":"w"})",
      R"({"t":"call","id":1.5,"op":"a","label":"w"})",
      hello_with(R"(,"pid":1.0)"),
      hello_with(R"(,"pid":-1)"),
      hello_with(R"(,"pid":4294967296)"),
      hello_with(R"(,"pid":1,"reason":null)"),
      hello_with(R"(,"pid":1,"windows":null)"),
      hello_with(R"(,"pid":1,"reopen":[{"focused":true}])"),
      hello_with(R"(,"pid":1,"windows":[{"focused":true}])"),
      hello_with(""),
      R"({"t":"opened","request":3,"label":"w","outcome":"failed"})",
      R"({"t":"opened","request":3,"label":"w","outcome":"maybe"})",
      R"({"t":"opened","request":3,"label":"w"})",
      R"({"t":"geometry","observed":{"minimized":false,"maximized":true,"x":0,"y":0,"width":10,"height":20,"scaleFactor":null}})",
      R"({"t":"geometry","observed":{"minimized":false,"maximized":true,"x":0,"y":0,"width":-1,"height":20,"scaleFactor":1}})",
      R"("call")",
      "7",
      "null",
      R"({"t":"goodbye","reason":"quit"} x)",
      nest(128),
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(client_msg_from_json(c)) << c;
  }
}

TEST(HostMsgReader, DecodesAndRefusesTheseInputs) {
  struct Case {
    std::string text;
    std::optional<HostMsg> expected;  // none: undecodable
  };
  // Unknown names are handled differently by place: a new message tag or refusal kind decodes as
  // Unknown, but one unknown op such as "wobble" refuses the whole window message, including the
  // valid "show" before it. A refusal kind that carries data must bring it, so "buildMismatch"
  // alone fails where "wrongSession" passes. The taskbar state refuses 300 and -1, and a size
  // needs exactly two numbers.
  const std::vector<Case> cases = {
      {R"({"t":"reply","id":1,"ok":null,"err":null})", HostMsg{HostMsg::Reply{1, nullptr, std::nullopt}}},
      {R"({"t":"event","event":"e","label":null})", HostMsg{HostMsg::Event{"e", std::nullopt, nullptr}}},
      {R"({"t":"window","label":"w","ops":[{"op":"show"},{"op":"wobble"}]})", std::nullopt},
      {R"({"t":"window","label":"w","ops":[{"op":"setTitle"}]})", std::nullopt},
      {R"({"t":"taskbar","label":"w","state":300,"progress":1})", std::nullopt},
      {R"({"t":"taskbar","label":"w","state":-1,"progress":1})", std::nullopt},
      {R"({"t":"taskbar","label":"w","state":0,"progress":1})", HostMsg{HostMsg::Taskbar{"w", 0, 1}}},
      {R"({"t":"open","request":1,"window":{"label":"w","title":"t","mayMaximize":true,"visible":true,"focus":false,"placement":{"size":[1],"position":null,"maximized":false}}})",
       std::nullopt},
      {R"({"t":"open","request":1,"window":{"label":"w","title":"t","mayMaximize":true,"visible":true,"focus":false,"placement":{"size":[1,2,3],"position":null,"maximized":false}}})",
       std::nullopt},
      {R"({"t":"welcome","protocol":1,"build":{"version":"1","stamp":"0-0"},"pid":2,"accepted":true})",
       HostMsg{Welcome{1, {"1", "0-0"}, 2, std::nullopt, true, std::nullopt, false}}},
      {R"({"t":"welcome","protocol":1,"build":{"version":"1","stamp":"0-0"},"pid":2})", std::nullopt},
      {R"({"t":"welcome","protocol":1,"build":{"version":"1","stamp":"0-0"},"pid":2,"accepted":false,"refusal":{"kind":"later"}})",
       HostMsg{Welcome{1, {"1", "0-0"}, 2, std::nullopt, false, Refusal{Refusal::Unknown{}}, false}}},
      {R"({"t":"welcome","protocol":1,"build":{"version":"1","stamp":"0-0"},"pid":2,"accepted":false,"refusal":{"kind":"wrongSession"}})",
       HostMsg{Welcome{1, {"1", "0-0"}, 2, std::nullopt, false, Refusal{Refusal::WrongSession{}}, false}}},
      {R"({"t":"welcome","protocol":1,"build":{"version":"1","stamp":"0-0"},"pid":2,"accepted":false,"refusal":{"kind":"buildMismatch"}})",
       std::nullopt},
      {R"({"t":"somethingNew","x":1})", HostMsg{HostMsg::Unknown{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = host_msg_from_json(c.text);
    // A refused text has no message to compare, so the loop moves on before expected is
    // dereferenced.
    if (!c.expected) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.expected);
  }
}

// Exact strings catch what reading back cannot: a key renamed in both reader and writer would
// still round-trip, but it would no longer match the other end of the pipe. They also fix the
// order of the keys.
TEST(UiMessageWriter, MatchesTheGoldens) {
  // An empty ok is written as null and not left out, so both keys appear in a reply that carries
  // an error.
  EXPECT_EQ(to_json_text(HostMsg{HostMsg::Reply{9, nullptr, "unknown desktop command: nope"}}),
            R"({"t":"reply","id":9,"ok":null,"err":"unknown desktop command: nope"})");
  // Placement{} brings the default size of 1320 by 820 and no position. The expected text shows
  // that whole doubles keep their .0, that a missing position is written as null, and that the
  // dash in the title goes out as itself and not as an escape.
  OpenWindow window{"w", "P \u2014 Pellora", true, true, false, Placement{}};
  EXPECT_EQ(
      to_json_text(HostMsg{HostMsg::Open{1, window}}),
      R"({"t":"open","request":1,"window":{"label":"w","title":"P — Pellora","mayMaximize":true,"visible":true,"focus":false,"placement":{"size":[1320.0,820.0],"position":null,"maximized":false}}})");
  EXPECT_EQ(to_json_text(HostMsg{HostMsg::Window{"w", {WindowOp{WindowOp::Destroy{}}}}}),
            R"({"t":"window","label":"w","ops":[{"op":"destroy"}]})");
  EXPECT_EQ(to_json_text(ClientMsg{ClientMsg::Opened{2, "w", {OpenOutcome::Failed{"boom"}}}}),
            R"({"t":"opened","request":2,"label":"w","outcome":"failed","error":"boom"})");
  // A window without a project leaves the key out.
  EXPECT_EQ(to_json_text(ClientWindow{"w", false, std::nullopt}), R"({"label":"w","focused":false})");
}

TEST(UiMessageWriter, EveryVariantReadsBackAsWritten) {
  // The optional fields are filled with values unlike their defaults, so one that is lost in
  // writing or reading makes the comparison fail. The two windows cover a project that is present
  // and one that is left out.
  Hello hello;
  hello.build = {"0.4.4", "1-2"};
  hello.pid = 5;
  hello.session_id = 3;
  hello.identifier = "com.pellora.desktop";
  hello.reason = "reconnect";
  hello.windows = {{"a", true, "p1"}, {"b", false, std::nullopt}};
  hello.focus_session = "s";
  hello.reopen = {{"p2", true}};
  // A scale factor of 1.25 is exact in binary, so comparing with == does not hinge on rounding.
  // The negative x checks that the sign survives.
  const std::vector<ClientMsg> client = {
      {hello},
      {ClientMsg::Call{4, "get_state", "w", nlohmann::json{{"a", {1, 2}}}}},
      {ClientMsg::Opened{1, "w", {OpenOutcome::NoNativeWindow{}}}},
      {ClientMsg::Focused{"w", false}},
      {ClientMsg::Geometry{{true, false, -5, 6, 7, 8, 1.25}}},
      {ClientMsg::Closed{"w", true}},
      {ClientMsg::Goodbye{"relaunch"}},
  };
  // The text is kept in a variable so that a failure can show what was written as well as why it
  // was not read.
  for (const auto& m : client) {
    const std::string text = to_json_text(m);
    auto back = client_msg_from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, m) << text;
  }
  // The two events cover a label with a payload and neither of them, where null must come back as
  // an empty label. The window message holds four ops, and since they are compared as a list,
  // their order must survive too. BuildMismatch{true} checks that data inside a refusal is carried
  // along.
  const std::vector<HostMsg> host = {
      {Welcome{1, {"1", "2"}, 3, "com.pellora.desktop", false, Refusal{Refusal::BuildMismatch{true}}, true}},
      {HostMsg::Reply{1, nlohmann::json{{"x", 1}}, std::nullopt}},
      {HostMsg::Event{"desktop-state", "w", nlohmann::json::array({1})}},
      {HostMsg::Event{"all", std::nullopt, nullptr}},
      {HostMsg::Open{7, OpenWindow{"w", "t", false, true, true,
                                   Placement{{700.5, 600.0}, std::array<double, 2>{1.0, -2.0}, true}}}},
      {HostMsg::Window{"w", {WindowOp{WindowOp::Unminimize{}}, WindowOp{WindowOp::Show{}},
                             WindowOp{WindowOp::Focus{}}, WindowOp{WindowOp::SetTitle{"x"}}}}},
      {HostMsg::Taskbar{"w", 4, 50}},
      {HostMsg::ClearTaskbar{"w"}},
      {HostMsg::Leaving{"exit"}},
  };
  // Host messages take the same round trip through their own reader, so a new variant needs an
  // entry in the list above to be covered here.
  for (const auto& m : host) {
    const std::string text = to_json_text(m);
    auto back = host_msg_from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, m) << text;
  }
}

}  // namespace
}  // namespace pellora::wire
