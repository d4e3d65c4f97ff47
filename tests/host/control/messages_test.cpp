/*
 * Pins the text of the control protocol's lines from both ends: the exact bytes the builders
 * write, the request parser of the host, the reply parser of the client, and the debug rendering
 * of replies. The tests run literal lines or values through free functions and compare what comes
 * back, so no server, socket or shared state is involved. A refused request yields an optional id
 * beside an error code and message, while an unreadable reply yields plain text.
 */
#include "host/control/control_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::control {
namespace {

using nlohmann::json;

TEST(ControlLines, BuildersWriteCompactJsonInFixedKeyOrderWithOneLineFeed) {
  // The keys are unsorted on purpose: nlohmann::json keeps object keys sorted, so "a" is written
  // before "z" and "b" before "y", while the outer keys keep the builder's own order. The é has to
  // stay raw UTF-8, but the line feed inside the string must be written escaped, because a raw one
  // would end the line early.
  const json args = json::parse(R"({"z":1,"a":{"y":2,"b":"é\n"}})");
  struct Case {
    std::string built;
    std::string expected;
  } cases[] = {
      {control_request_line(1, "hello", nullptr), "{\"v\":1,\"id\":1,\"op\":\"hello\",\"args\":null}\n"},
      {control_request_line(2, "x", args),
       "{\"v\":1,\"id\":2,\"op\":\"x\",\"args\":{\"a\":{\"b\":\"é\\n\",\"y\":2},\"z\":1}}\n"},
      {control_response_line(Response{3, true, json{{"b", 1}, {"a", 2}}, std::nullopt}),
       "{\"id\":3,\"ok\":true,\"result\":{\"a\":2,\"b\":1}}\n"},
      {control_response_line(Response{std::nullopt, false, std::nullopt, OpError{"failed", "no"}}),
       "{\"id\":null,\"ok\":false,\"error\":{\"code\":\"failed\",\"message\":\"no\"}}\n"},
      {control_response_line(Response{5, true, std::nullopt, std::nullopt}), "{\"id\":5,\"ok\":true}\n"},
      {control_event_line(4, "pairing", json{{"url", "p://x"}, {"n", {1, 2}}}),
       "{\"id\":4,\"event\":\"pairing\",\"data\":{\"n\":[1,2],\"url\":\"p://x\"}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

// An object may have its keys in any order and may carry unknown ones; an array is read by
// position as v, id, op, args. Absent args and null args give the same null. The id spans all of
// unsigned 64 bits, up to 18446744073709551615, and the last case shows that white space outside
// ASCII is trimmed too.
TEST(ControlLines, RequestsAreReadFromObjectsAndArraysWithWhiteSpaceAround) {
  struct Case {
    std::string line;
    Request expected;
  } cases[] = {
      {"{\"v\":1,\"id\":7,\"op\":\"status\"}\n", {1, 7, "status", nullptr}},
      {"  {\"op\":\"x\",\"args\":{\"b\":[1]},\"extra\":{\"op\":1},\"id\":18446744073709551615,\"v\":1} \r\n",
       {1, 18446744073709551615ULL, "x", json{{"b", {1}}}}},
      {"{\"v\":1,\"id\":1,\"op\":\"a\",\"args\":null}", {1, 1, "a", nullptr}},
      {"[1,4,\"status\"]\n", {1, 4, "status", nullptr}},
      {"[1,4,\"status\",{\"k\":true}]\r\n", {1, 4, "status", json{{"k", true}}}},
      {"\xC2\xA0\t{\"v\":1,\"id\":2,\"op\":\"a\"}\xE3\x80\x80\xE2\x80\xA9\n", {1, 2, "a", nullptr}},
  };
  for (const auto& c : cases) {
    auto parsed = control_request_parse(c.line);
    // Has to be an ASSERT: going on to dereference a failed result would be undefined.
    ASSERT_TRUE(parsed) << c.line << " -> " << parsed.error().error.message;
    EXPECT_EQ(*parsed, c.expected) << c.line;
  }
}

// The id is kept when it can be read, even if another field is bad: "v":"1" with id 3 still
// reports 3, but ids of -1 or 1.5 report none, and so do arrays of the wrong length. The version
// must fit 32 bits: 4294967296 is malformed, while 0 and 2 are well formed and get
// unsupported_version.
TEST(ControlLines, RefusedRequestsCarryTheIdWhenOneCouldBeRead) {
  constexpr auto kAbsent = std::optional<std::uint64_t>();
  struct Case {
    std::string line;
    std::optional<std::uint64_t> id;
    std::string code;
    std::string message_start;
  } cases[] = {
      {"nope", kAbsent, "malformed_request", "not JSON: "},
      {"", kAbsent, "malformed_request", "not JSON: "},
      {"{\"v\":1,\"id\":1,\"op\":\"a\"} {}", kAbsent, "malformed_request", "not JSON: "},
      {"{\"v\":1,\"id\":-1,\"op\":\"status\"}", kAbsent, "malformed_request", "not a request: "},
      {"{\"v\":1,\"id\":1.5,\"op\":\"status\"}", kAbsent, "malformed_request", "not a request: "},
      {"{\"v\":\"1\",\"id\":3,\"op\":\"status\"}", 3, "malformed_request", "not a request: "},
      {"{\"v\":1,\"id\":6,\"id\":6,\"op\":\"hello\"}", 6, "malformed_request", "not a request: "},
      {"{\"v\":1,\"id\":6,\"op\":\"a\",\"op\":\"a\"}", 6, "malformed_request", "not a request: "},
      {"{\"v\":1,\"id\":2}", 2, "malformed_request", "not a request: "},
      {"{\"v\":4294967296,\"id\":8,\"op\":\"a\"}", 8, "malformed_request", "not a request: "},
      {"[1,4]", kAbsent, "malformed_request", "not a request: "},
      {"[1,4,\"a\",null,5]", kAbsent, "malformed_request", "not a request: "},
      {"\"hello\"", kAbsent, "malformed_request", "not a request: "},
      {"{\"v\":2,\"id\":9,\"op\":\"status\"}", 9, "unsupported_version",
       "this host speaks version 1, not 2"},
      {"{\"v\":0,\"id\":9,\"op\":\"status\"}", 9, "unsupported_version",
       "this host speaks version 1, not 0"},
  };
  for (const auto& c : cases) {
    auto parsed = control_request_parse(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().id, c.id) << c.line;
    EXPECT_EQ(parsed.error().error.code, c.code) << c.line;
    // Only the start is compared, which leaves the detail after the prefix open; the two checks
    // after the loop pin more of it.
    EXPECT_TRUE(parsed.error().error.message.starts_with(c.message_start))
        << c.line << " -> " << parsed.error().error.message;
  }
  // Compared whole, so that nothing may follow the number.
  EXPECT_EQ(control_request_parse("{\"v\":2,\"id\":9,\"op\":\"status\"}").error().error.message,
            "this host speaks version 1, not 2");
  // A repeated key is refused even when both values agree, and the message must say so; the prefix
  // check alone would accept another reason.
  EXPECT_NE(control_request_parse("{\"v\":1,\"id\":6,\"id\":6,\"op\":\"hello\"}")
                .error()
                .error.message.find("twice"),
            std::string::npos);
}

// The event reading is tried first: a line with event, data and ok becomes an Event and its ok is
// dropped. An event without data is no event, and without ok it is no response either, so it is
// unreadable. In a response, a null id or result reads as absent.
TEST(ControlLines, ClientReadsEventsFirstThenResponses) {
  struct Case {
    std::string line;
    std::optional<ServerLine> expected;  // none: unreadable
  } cases[] = {
      {"{\"id\":1,\"event\":\"e\",\"data\":null,\"ok\":true}\n", ServerLine(Event{1, "e", nullptr})},
      {"{\"ok\":true}", ServerLine(Response{})},
      {" {\"id\":2,\"ok\":false,\"error\":{\"code\":\"c\",\"message\":\"m\"},\"x\":1}\r\n",
       ServerLine(Response{2, false, std::nullopt, OpError{"c", "m"}})},
      {"{\"id\":null,\"ok\":true,\"result\":null}", ServerLine(Response{std::nullopt, true, std::nullopt, std::nullopt})},
      {"{\"id\":3,\"ok\":true,\"result\":{\"a\":[1]}}", ServerLine(Response{3, true, json{{"a", {1}}}, std::nullopt})},
      {"{\"id\":1,\"event\":\"e\"}", std::nullopt},
      {"{\"id\":1,\"ok\":true,\"ok\":true}", std::nullopt},
      {"{\"id\":1,\"ok\":false,\"error\":{\"code\":\"c\"}}", std::nullopt},
      {"[true]", std::nullopt},
  };
  // Response{} is ok false; the bare {"ok":true} line is ok true.
  std::get<Response>(*cases[1].expected).ok = true;
  for (const auto& c : cases) {
    auto parsed = control_server_line_parse(c.line);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.line << " -> " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.line;
    } else {
      ASSERT_FALSE(parsed) << c.line;
      // Valid JSON of the wrong shape gives this one text whatever is missing or repeated; text
      // that is not JSON shares only the prefix, as checked below.
      EXPECT_EQ(parsed.error(),
                "unreadable reply: data did not match any variant of untagged enum ServerLine")
          << c.line;
    }
  }
  auto garbage = control_server_line_parse("nope\n");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("unreadable reply: ")) << garbage.error();
}

// Optional fields print as Some(...) or None, and JSON values print compactly. An event's id is
// not optional, so it appears bare as 3, where a response's appears as Some(7).
TEST(ControlLines, DebugRenderingNamesKindAndFields) {
  EXPECT_EQ(control_server_line_debug(ServerLine(Event{3, "pairing", json{{"a", 1}}})),
            "Event { id: 3, event: \"pairing\", data: {\"a\":1} }");
  EXPECT_EQ(control_server_line_debug(ServerLine(Response{7, false, std::nullopt, OpError{"c", "m"}})),
            "Response { id: Some(7), ok: false, result: None, error: Some(OpError { code: \"c\", "
            "message: \"m\" }) }");
  EXPECT_EQ(control_server_line_debug(ServerLine(Response{std::nullopt, true, json(1), std::nullopt})),
            "Response { id: None, ok: true, result: Some(1), error: None }");
}

}  // namespace
}  // namespace pellora::control
