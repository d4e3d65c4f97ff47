/*
 * Pins down the JSON of the network records from both directions. Golden texts fix the key order
 * and which empty values are written as null or left out, in compact and pretty form. Records are
 * then written and read back to prove that nothing is lost on the way. The last two tests feed
 * hand-written text to the reader and check what it accepts, what it fills in by default, and
 * whether a refusal names the struct and the key at fault.
 */
#include "host/records/network_records.h"

#include <gtest/gtest.h>

namespace pellora::state {
namespace {

template <class T>
void expect_round_trip(const T& record) {
  // Both layouts have to read back to an equal record. A failed ASSERT returns from this helper
  // alone, so the calling test still goes on to its next record.
  for (const std::string& text : {compact_text(record), pretty_text(record)}) {
    auto back = read_record_text<T>(text);
    ASSERT_TRUE(back) << text << " -> " << back.error();
    EXPECT_EQ(*back, record) << text;
  }
}

TEST(NetworkRecords, GoldenTexts) {
  // The two empty optionals differ on purpose: an unset lastSeenAt is written as null, while an
  // unset sshKeyFp has no key at all.
  AccountDevice a{"dev", "Phone", "ios", std::nullopt, true, false, true, std::nullopt};
  EXPECT_EQ(compact_text(a),
            R"({"deviceId":"dev","name":"Phone","platform":"ios","lastSeenAt":null,)"
            R"("pairedHere":true,"enrolledHere":false,"reachableHere":true})");
  a.last_seen_at = 1700000000000;
  a.ssh_key_fp = "SHA256:x";
  EXPECT_EQ(compact_text(a),
            R"({"deviceId":"dev","name":"Phone","platform":"ios","lastSeenAt":1700000000000,)"
            R"("pairedHere":true,"enrolledHere":false,"reachableHere":true,"sshKeyFp":"SHA256:x"})");
  EXPECT_EQ(pretty_text(a),
            "{\n  \"deviceId\": \"dev\",\n  \"name\": \"Phone\",\n  \"platform\": \"ios\",\n"
            "  \"lastSeenAt\": 1700000000000,\n  \"pairedHere\": true,\n  \"enrolledHere\": false,\n"
            "  \"reachableHere\": true,\n  \"sshKeyFp\": \"SHA256:x\"\n}");

  EXPECT_EQ(compact_text(overlay_relays_public()), R"({"mode":"public","urls":[]})");
  EXPECT_EQ(pretty_text(OverlayRelays{"custom", {"https://r1", "https://r2"}, "tok"}),
            "{\n  \"mode\": \"custom\",\n  \"urls\": [\n    \"https://r1\",\n    \"https://r2\"\n"
            "  ],\n  \"token\": \"tok\"\n}");
  EXPECT_EQ(compact_text(StoredAccountCa{"pk", "fp", "at", "by"}),
            R"({"publicKey":"pk","fingerprint":"fp","installedAt":"at","installedBy":"by"})");
  // The unset label leaves no key behind, and the server enum is written as the lower-case word
  // "host".
  EXPECT_EQ(compact_text(PortBridge{"b", 8080, PortBridgeServer::Host, std::nullopt, true}),
            R"({"id":"b","port":8080,"server":"host","enabled":true})");
}

TEST(NetworkRecords, RoundTrips) {
  expect_round_trip(AccountDevice{"d", "n", "p", -5, false, true, false, "fp"});
  expect_round_trip(AccountDevice{"d", "n", "p", std::nullopt, false, false, false, std::nullopt});
  expect_round_trip(OverlayRelays{"custom", {"u"}, "t"});
  expect_round_trip(overlay_relays_public());
  expect_round_trip(StoredAccountCa{"pk", "fp", "at", "by"});
  expect_round_trip(DevicePortBridging{true, {{"b", 1, PortBridgeServer::Client, "l", false}}, 0, true});
}

TEST(NetworkRecords, PortBridgeReadRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* needle;
  };
  // Ports 0 and 65535 are the accepted ends of the range, so 70000 and -1 fail, and neither a
  // quoted number nor 80.5 is converted. A null is fine for the optional label but refused for
  // enabled, which may be absent but not null.
  const Case cases[] = {
      {R"({"id":"b","port":0,"server":"host"})", true, ""},
      {R"({"id":"b","port":65535,"server":"client","label":null,"other":[1]})", true, ""},
      {R"({"id":"b","port":70000,"server":"host"})", false, "\"port\""},
      {R"({"id":"b","port":-1,"server":"host"})", false, "\"port\""},
      {R"({"id":"b","port":"47831","server":"host"})", false, "\"port\""},
      {R"({"id":"b","port":80.5,"server":"host"})", false, "\"port\""},
      {R"({"id":"b","port":80,"server":"peer"})", false, "unknown variant \"peer\""},
      {R"({"id":"b","port":80})", false, "\"server\" is missing"},
      {R"({"id":"b","port":80,"server":"host","enabled":null})", false, "\"enabled\""},
  };
  for (const Case& c : cases) {
    auto r = read_record_text<PortBridge>(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << (r ? "" : " -> " + r.error());
    if (!r) {
      EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " -> " << r.error();
      EXPECT_NE(r.error().find("struct PortBridge"), std::string::npos) << r.error();
    }
  }
  // With both optional keys absent, enabled falls back to true and label stays empty.
  auto defaults = read_record_text<PortBridge>(R"({"id":"b","port":22,"server":"host"})");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->enabled);
  EXPECT_FALSE(defaults->label);
}

TEST(NetworkRecords, OtherReadRules) {
  auto empty = read_record_text<DevicePortBridging>("{}");
  ASSERT_TRUE(empty) << empty.error();
  // An empty object is a complete record here: the bridges default to an empty list and the third
  // field, autoDisableMinutes, to 5.
  EXPECT_EQ(*empty, (DevicePortBridging{false, {}, 5, false}));

  auto ca = read_record_text<StoredAccountCa>(R"({"publicKey":"pk","fingerprint":"fp","installedAt":"at"})");
  ASSERT_FALSE(ca);
  EXPECT_NE(ca.error().find("struct StoredAccountCa: the key \"installedBy\" is missing"), std::string::npos)
      << ca.error();

  // The text also lacks urls, so this shows that a missing list is accepted as well as a null
  // token.
  auto relays = read_record_text<OverlayRelays>(R"({"mode":"custom","token":null})");
  ASSERT_TRUE(relays) << relays.error();
  EXPECT_FALSE(relays->token);

  auto device = read_record_text<AccountDevice>(R"({"deviceId":"d","name":"n","platform":"p","lastSeenAt":"x"})");
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().find("\"lastSeenAt\""), std::string::npos);

  sj::ParseOptions options;
  auto doc = sj::parse("null", options);
  ASSERT_TRUE(doc);
  // The list starts with one element so that the check after reading null proves the old content
  // is cleared, not merely left alone.
  std::vector<AccountDevice> devices{AccountDevice{}};
  ASSERT_TRUE(read_account_devices(doc->root(), devices));
  EXPECT_TRUE(devices.empty());
  auto list = sj::parse(R"([{"deviceId":"d","name":"n","platform":"p"}])", options);
  ASSERT_TRUE(list);
  ASSERT_TRUE(read_account_devices(list->root(), devices));
  ASSERT_EQ(devices.size(), 1u);
  // A single device object is not taken as a list of one; only null and an array are accepted in
  // these cases.
  auto wrong = sj::parse(R"({"deviceId":"d"})", options);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(read_account_devices(wrong->root(), devices));
}

}  // namespace
}  // namespace pellora::state
