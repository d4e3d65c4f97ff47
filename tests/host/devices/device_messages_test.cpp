// The device protocol's two readers and writers: the strict request reader, the host-to-device
// writer, the gate header check and the WebSocket query items.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/remote/client_message.h"
#include "host/remote/device_key.h"
#include "host/remote/device_query.h"
#include "common/debug_log.h"
#include "host/remote/gate_header.h"
#include "host/remote/message_kind.h"
#include "host/remote/outgoing_frame.h"
#include "host/remote/server_message.h"

namespace pellora::remote {
namespace {

// Builds depth opening brackets followed by as many closing ones, so nested(2) gives [[]]. Used as
// a value inside a message object it makes depth + 1 levels: nested(127) reaches 128 and is
// refused, while nested(126) reaches 127 and still reads.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "[";
  for (int i = 0; i < depth; ++i) s += "]";
  return s;
}

// Refusal covers the JSON form as well as the fields. A repeated key is refused even when both
// values agree, and type must match exactly in case and spacing. 80.0 and 8e1 equal 80 but are not
// written as integers, and 65536 is one past the 16-bit range. A null for claim or target is not
// the same as leaving the key out, and the pair entry lacks the platform that the reading test
// supplies.
TEST(ClientMessageTest, RefusesWhatIsNotOneReadableMessage) {
  const std::vector<std::string> refused = {
      "",
      "not json",
      "[\"ping\"]x",
      "\"ping\"",
      R"({"type":"Ping"})",
      R"({"type":" ping"})",
      R"({"type":7})",
      R"({})",
      R"({"type":"ping","type":"ping"})",
      R"({"type":"no.such.kind"})",
      R"({"type":"ping"} {"type":"ping"})",
      R"({"type":"ping",})",
      R"({"type":"session.resize","sessionId":"s","cols":80.0,"rows":24})",
      R"({"type":"session.resize","sessionId":"s","cols":8e1,"rows":24})",
      R"({"type":"session.resize","sessionId":"s","cols":"80","rows":24})",
      R"({"type":"session.resize","sessionId":"s","cols":-1,"rows":24})",
      R"({"type":"session.resize","sessionId":"s","cols":65536,"rows":24})",
      R"({"type":"session.resize","sessionId":"s","cols":80,"rows":24,"claim":null})",
      R"({"type":"session.attach","requestId":"r","sessionId":"s","cols":1,"rows":1,"fromOffset":-1})",
      R"({"type":"session.confirmClose","requestId":"r","target":null,"enabled":true})",
      R"({"type":"notice.enabled","requestId":"r","enabled":true})",
      R"({"type":"snapshot.request","requestId":"a","requestId":"b"})",
      R"({"type":"files.exists","requestId":"r","paths":null})",
      R"({"type":"files.exists","requestId":"r","paths":[1]})",
      R"({"type":"snapshot.request","requestId":null})",
      R"({"type":"bridge.set","requestId":"r","enabled":true,"bridges":[{"id":"b","port":80,"server":"both"}]})",
      R"({"type":"bridge.status","statuses":[{"bridgeId":"b","state":"asleep"}]})",
      R"({"type":"pair","requestId":"r","token":"t","device":{"id":"d","name":"n"}})",
      R"({"type":"ping","x":)" + nested(127) + "}",
  };
  // EXPECT rather than ASSERT, so one text that is wrongly accepted does not hide the rest; the
  // text is printed to identify it.
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_client_message(text)) << text;
  }
}

// Each result is asserted before it is dereferenced, since reading an empty optional is undefined
// and std::get throws when the variant holds another kind.
TEST(ClientMessageTest, ReadsFieldsDefaultsAndSkippedKeys) {
  // Unknown keys are skipped along with whatever nests under them, nulls included. This result is
  // used again at the end as the message that is not standing.
  auto ping = parse_client_message(R"({"type":"ping","anything":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(std::holds_alternative<Ping>(*ping));
  EXPECT_FALSE(request_id(*ping));

  // 126 levels inside the message object still read; the key is skipped.
  EXPECT_TRUE(parse_client_message(R"({"type":"ping","x":)" + nested(126) + "}\n"));

  // Here requestId comes before type, so the reader cannot count on knowing the kind before it
  // meets the other fields.
  auto snap = parse_client_message(R"({"requestId":"r1","type":"snapshot.request"})");
  ASSERT_TRUE(snap);
  EXPECT_EQ(std::get<SnapshotRequest>(*snap).request_id, "r1");
  EXPECT_EQ(client_message_tag(*snap), "snapshot.request");

  // Both ends of the range are accepted, 0 and 65535; the refused list holds the neighbours -1 and
  // 65536. A claim that is left out reads as false.
  auto resize = parse_client_message(R"({"type":"session.resize","sessionId":"s","cols":0,"rows":65535})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(std::get<SessionResize>(*resize).rows, 65535);
  EXPECT_FALSE(std::get<SessionResize>(*resize).claim);

  // The offset is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a double would
  // round it to 2^64, so this holds only if the digits are parsed as an integer.
  auto attach = parse_client_message(
      R"({"type":"session.attach","requestId":"r","sessionId":"s","cols":80,"rows":24,"fromOffset":18446744073709551615})");
  ASSERT_TRUE(attach);
  const auto& a = std::get<SessionAttach>(*attach);
  EXPECT_EQ(a.from_offset, 18446744073709551615ull);
  EXPECT_FALSE(a.claim);
  EXPECT_FALSE(a.history_tail);
  EXPECT_FALSE(a.from_stream);
  // Null is allowed for fromOffset, unlike for claim or target, where the refused list rejects it.
  auto null_offset = parse_client_message(
      R"({"type":"session.attach","requestId":"r","sessionId":"s","cols":80,"rows":24,"fromOffset":null})");
  ASSERT_TRUE(null_offset);
  EXPECT_FALSE(std::get<SessionAttach>(*null_offset).from_offset);

  // Only the required keys are given, which pins the defaults: five minutes until auto-disable, no
  // keep-alive, and a bridge that counts as enabled unless it says otherwise.
  auto bridge = parse_client_message(
      R"({"type":"bridge.set","requestId":"r","enabled":true,"bridges":[{"id":"b","port":8080,"server":"client"}]})");
  ASSERT_TRUE(bridge);
  const auto& b = std::get<BridgeSet>(*bridge);
  EXPECT_EQ(b.auto_disable_minutes, 5u);
  EXPECT_FALSE(b.keep_alive);
  ASSERT_EQ(b.bridges.size(), 1u);
  EXPECT_TRUE(b.bridges[0].enabled);

  // Leaving target out selects "desktop".
  auto confirm = parse_client_message(R"({"type":"session.confirmClose","requestId":"r","enabled":false})");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(std::get<SessionConfirmClose>(*confirm).target, "desktop");

  auto push = parse_client_message(R"({"type":"push.token","requestId":"r"})");
  ASSERT_TRUE(push);
  const auto& p = std::get<PushToken>(*push);
  EXPECT_EQ(p.provider, "");
  // One check for three optional fields: it fails as soon as one of them is set.
  EXPECT_FALSE(p.token || p.seal_key || p.grant);

  auto input = parse_client_message(R"({"type":"session.input","sessionId":"s","data":"\u001b[A"})");
  ASSERT_TRUE(input);
  EXPECT_EQ(std::get<SessionInput>(*input).data, "\x1b[A");
  EXPECT_FALSE(request_id(*input));

  auto exists = parse_client_message(R"({"type":"files.exists","requestId":"r","paths":[]})");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(std::get<FilesExists>(*exists).paths.empty());

  auto pair = parse_client_message(
      R"({"type":"pair","requestId":"r","token":"t","device":{"id":"d","name":"n","platform":"android"}})");
  ASSERT_TRUE(pair);
  EXPECT_TRUE(client_message_is_standing(*pair));
  EXPECT_EQ(std::get<Pair>(*pair).device.platform, "android");
  EXPECT_FALSE(client_message_is_standing(*ping));
}

// The comparison is on exact text, so a moved key, an added space or a null in place of an omitted
// key fails.
TEST(ServerMessageTest, WritesKeysInOrderWithTheirOmissions) {
  struct Golden {
    ServerMessage message;
    std::string text;
  };
  // ordered_json keeps insertion order, so z stays before a. Omission is decided per field: an
  // absent requestId or reason and an empty lanEndpoints leave no key, whereas an absent
  // fingerprint is written as null and empty segments as [].
  const std::vector<Golden> goldens = {
      {DeviceRemoved{}, R"({"type":"device.removed"})"},
      {SnapshotPush{std::nullopt, nlohmann::ordered_json{{"z", 1}, {"a", 2}}},
       R"({"type":"snapshot","snapshot":{"z":1,"a":2}})"},
      {SnapshotPush{"r", nlohmann::ordered_json::object()},
       R"({"type":"snapshot","requestId":"r","snapshot":{}})"},
      {AuthAccepted{"r", nlohmann::ordered_json::object(), {}},
       R"({"type":"auth.accepted","requestId":"r","snapshot":{}})"},
      {AuthAccepted{"r", nlohmann::ordered_json::object(), {"10.0.0.2:7000"}},
       R"({"type":"auth.accepted","requestId":"r","snapshot":{},"lanEndpoints":["10.0.0.2:7000"]})"},
      {AccountCaSaved{"r", std::nullopt}, R"({"type":"account-ca.saved","requestId":"r","fingerprint":null})"},
      {ErrorReply{std::nullopt, "BAD_MESSAGE", "The message could not be parsed.", std::nullopt},
       R"({"type":"error","code":"BAD_MESSAGE","message":"The message could not be parsed."})"},
      {ErrorReply{"r", "X", "m", "why"}, R"({"type":"error","requestId":"r","code":"X","message":"m","reason":"why"})"},
      {SessionGrid{"s", 100, 30, 7}, R"({"type":"session.grid","sessionId":"s","cols":100,"rows":30,"offset":7})"},
      {SessionCompleted{"n", "s", "p", "t", "a", "b", std::nullopt},
       R"({"type":"session.completed","noticeId":"n","sessionId":"s","projectId":"p","title":"t","startedAt":"a","finishedAt":"b"})"},
      {FilesExistence{"r", {true, false}}, R"({"type":"files.existence","requestId":"r","exists":[true,false]})"},
      {OkReply{"r"}, R"({"type":"ok","requestId":"r"})"},
      {SessionActivity{"s", state::Activity::Active, "t"},
       R"({"type":"session.activity","sessionId":"s","activity":"active","since":"t"})"},
      {NoticeClear{{"a", "b"}}, R"({"type":"notice.clear","sessionIds":["a","b"]})"},
      {SessionBuffer{"r", "s", {}, 9, 0, "st", std::nullopt},
       R"({"type":"session.buffer","requestId":"r","sessionId":"s","segments":[],"endOffset":9,"startOffset":0,"streamId":"st"})"},
  };
  for (const auto& g : goldens) EXPECT_EQ(server_message_text(g.message), g.text);
  // These two counts fail when a message kind is added or removed, and must be updated together
  // with it.
  EXPECT_EQ(std::variant_size_v<ServerMessage>, 24u);
  EXPECT_EQ(kClientMessageKinds, 53u);
}

TEST(GateHeaderTest, AcceptsOnlyTheGatesOwnLine) {
  const std::string secret = "s3cret";
  // Joins its arguments in without escaping, so they must hold no quotes or backslashes. v goes in
  // unquoted and becomes a JSON number.
  auto line = [](std::string v, std::string secret, std::string key) {
    return R"({"v":)" + v + R"(,"secret":")" + secret + R"(","key":")" + key +
           R"(","publicKey":"ssh-ed25519 AAAA","via":"lan"})";
  };
  // A trailing CR LF is tolerated, while any other trailing text, such as the x further down, is
  // refused. A missing pairing reads as false.
  auto ok = gate_identity_parse_checked(line("1", secret, "SHA256:abc") + "\r\n", secret);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->key, "SHA256:abc");
  EXPECT_EQ(ok->via, "lan");
  EXPECT_FALSE(ok->pairing);
  // This secret has the right length and differs only in its last character; the next one starts
  // with the right secret and runs on. Both must fail, so neither a length nor a prefix comparison
  // would do.
  EXPECT_FALSE(gate_identity_parse_checked(line("1", "s3crex", "SHA256:abc"), secret));
  EXPECT_FALSE(gate_identity_parse_checked(line("1", "s3cret!", "SHA256:abc"), secret));
  EXPECT_FALSE(gate_identity_parse_checked(line("1", "", "SHA256:abc"), ""));
  EXPECT_FALSE(gate_identity_parse_checked(line("2", secret, "SHA256:abc"), secret));
  // The SHA256: prefix is case-sensitive. What follows it is not held to the length of a real
  // digest, as abc and k are both accepted.
  EXPECT_FALSE(gate_identity_parse_checked(line("1", secret, "sha256:abc"), secret));
  EXPECT_FALSE(gate_identity_parse_checked(line("1", secret, "SHA256:abc") + "x", secret));
  // An ordinary literal is needed here, because a raw one would keep \xff as four characters
  // instead of the single byte 0xff, which never occurs in UTF-8.
  EXPECT_FALSE(gate_identity_parse_checked("{\"v\":1,\"secret\":\"s3cret\",\"key\":\"SHA256:\xff\",\"via\":\"lan\"}", secret));
  auto cert = gate_identity_parse_checked(
      R"({"v":1,"secret":"s3cret","key":"SHA256:k","publicKey":"","via":"overlay","pairing":true,"certificate":{"deviceId":"d","name":"n","authority":"a"}})",
      secret);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(cert->pairing);
  ASSERT_TRUE(cert->certificate);
  EXPECT_EQ(cert->certificate->authority, "a");
}

TEST(DeviceQueryTest, AuthAndDeflateItems) {
  // {"type":"auth","requestId":"q"} in base64url.
  const std::string auth = "eyJ0eXBlIjoiYXV0aCIsInJlcXVlc3RJZCI6InEifQ";
  EXPECT_EQ(remote_query_auth("auth=" + auth), R"({"type":"auth","requestId":"q"})");
  // Neither the item's position nor the optional padding changes the result: the 42 characters
  // become 44 with ==.
  EXPECT_EQ(remote_query_auth("z=deflate&auth=" + auth + "=="), remote_query_auth("auth=" + auth));
  // Percent escapes are not decoded; the item is refused. In the next line the first auth item
  // decides, and a good one after it is not tried.
  EXPECT_FALSE(remote_query_auth("auth=%7B" + auth));
  EXPECT_FALSE(remote_query_auth("auth=bad*&auth=" + auth));
  // Dropping one character leaves 41, which is 1 modulo 4, a length no base64 text can have.
  EXPECT_FALSE(remote_query_auth("auth=" + auth.substr(0, auth.size() - 1)));
  // 4096 bytes with padding take 1366 groups of four, or 5464 characters; this text is two longer.
  EXPECT_FALSE(remote_query_auth("auth=" + std::string(5466, 'A')));
  // 5464 characters decode to 4098 bytes: too long although the text itself is short enough.
  EXPECT_FALSE(remote_query_auth("auth=" + std::string(5464, 'A')));
  EXPECT_TRUE(remote_query_wants_deflate("a=1&z=deflate"));
  // The value is compared whole and case-sensitively.
  EXPECT_FALSE(remote_query_wants_deflate("z=deflatex&z=Deflate"));
  EXPECT_EQ(request_target_query("/x?a=b"), std::optional<std::string_view>("a=b"));
  EXPECT_FALSE(request_target_query("/x"));

  // The threshold is 2048 bytes: 2047 stays text although the flag is set, and 2048 goes out
  // binary. A run of one letter compresses well, so the payload must shrink. With the flag off
  // even 4096 bytes stay text.
  auto small = remote_encode_outgoing(std::string(2047, 'a'), true);
  EXPECT_FALSE(small.binary);
  auto large = remote_encode_outgoing(std::string(2048, 'a'), true);
  EXPECT_TRUE(large.binary);
  EXPECT_LT(large.payload.size(), 2048u);
  EXPECT_FALSE(remote_encode_outgoing(std::string(4096, 'a'), false).binary);
}

TEST(MessageKindTest, LooksOnlyAtTheStartAndOnlyWithTheLogOn) {
  const std::initializer_list<std::string_view> kinds = {"auth", "session.attach"};
  const std::string pad(70, 'x');
  struct Case {
    std::string text;
    std::optional<std::string_view> kind;
  };
  // The kind is found by matching text, not by parsing, so a space after the colon is enough to
  // miss it. With the 14-byte opening, 50 x end exactly at byte 64 and the cut stands; 49 x put a
  // two-byte character on bytes 63 and 64, so the whole text is searched. In the last case the
  // kind starts at byte 55 and its closing quote sits at byte 69, past the cut.
  const std::vector<Case> cases = {
      {R"({"type":"auth","requestId":"q"})", "auth"},
      {R"({"requestId":"q","type":"session.attach","sessionId":"s"})", "session.attach"},
      // Only the listed kinds, compared whole.
      {R"({"type":"pair","requestId":"q"})", std::nullopt},
      {R"({"type":"authx"})", std::nullopt},
      {R"({"type": "auth"})", std::nullopt},
      // Past the first 64 bytes the kind is not looked for...
      {R"({"requestId":")" + pad + R"(","type":"auth"})", std::nullopt},
      // ...unless byte 64 falls inside a character: then the whole text counts.
      {R"({"requestId":")" + std::string(50, 'x') + "\u00e9Ã©" + pad + R"(","type":"auth"})",
       std::nullopt},
      {R"({"requestId":")" + std::string(49, 'x') + "Ã©" + pad + R"(","type":"auth"})", "auth"},
      // The closing quote must lie within the part looked at.
      {R"({"requestId":"q","xx":")" + std::string(22, 'y') + R"(","type":"session.attach"})",
       std::nullopt},
  };
  // The switch is shared state outside this test, so it must be turned off again below. The loop
  // uses EXPECT because a failed ASSERT would return early and leave it on.
  state::sync_debug_set(true);
  for (const auto& c : cases) {
    EXPECT_EQ(remote_message_kind_is(c.text, kinds), c.kind) << c.text;
  }
  state::sync_debug_set(false);
  // The same opening that matched above gives nothing once the log is off.
  EXPECT_EQ(remote_message_kind_is(R"({"type":"auth"})", kinds), std::nullopt);
}

// The fingerprint is the SHA-256 of the decoded key blob, in base64 without padding. The trailing
// word "phone" is a comment: it is dropped from public_key and has no part in the hash.
TEST(DeviceKeyTest, FingerprintsAsOpenSshDoes) {
  // ssh-keygen -lf of this key prints SHA256:9RRbtpV89x9K9Y7cbTTDvLT8t2QJ+I7xIs6/JTNaKZA.
  const std::string key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINaQmwLE2McCUNHiDtRHaDaE9HQrUoxD5WogyN6ILkGm phone";
  auto parsed = device_key_parse(key);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->public_key,
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINaQmwLE2McCUNHiDtRHaDaE9HQrUoxD5WogyN6ILkGm");
  EXPECT_EQ(parsed->fingerprint, "SHA256:9RRbtpV89x9K9Y7cbTTDvLT8t2QJ+I7xIs6/JTNaKZA");
  // Another key type is refused, and so is the right type followed by something that is not
  // base64.
  EXPECT_FALSE(device_key_parse("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ"));
  EXPECT_FALSE(device_key_parse("ssh-ed25519 !!!!"));
}

}  // namespace
}  // namespace pellora::remote
