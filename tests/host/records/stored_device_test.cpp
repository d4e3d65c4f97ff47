/*
 * Tests the stored form of a device, which writes the keys of its device entry and its own keys
 * side by side in one flat object. The entry's keys come first, followed by the public key and the
 * optional push and account values. Reading has to sort the keys back into both parts, and missing
 * or repeated keys are refused in either.
 */
#include "host/records/stored_device.h"

#include <gtest/gtest.h>

namespace pellora::state {
namespace {

// Sets the five required entry fields and the public key; the rest stays at its defaults, so the
// first golden text shows those as well.
StoredDevice sample() {
  StoredDevice d;
  d.entry.id = "dev";
  d.entry.name = "Phone";
  d.entry.platform = "android";
  d.entry.added_at = "a";
  d.entry.last_seen_at = "l";
  d.public_key = "pk";
  return d;
}

TEST(StoredDevice, WritesTheRowThenItsOwnKeys) {
  StoredDevice d = sample();
  EXPECT_EQ(compact_text(d),
            R"({"id":"dev","name":"Phone","platform":"android","addedAt":"a","lastSeenAt":"l",)"
            R"("online":false,"portBridging":{"enabled":false,"bridges":[],"autoDisableMinutes":5,)"
            R"("keepAlive":false},"publicKey":"pk"})");
  // The "via" value belongs to the entry, so its key appears before publicKey even though it is
  // optional.
  d.entry.via = "lan";
  d.push_token = "t";
  d.push_token_updated_at = "u";
  d.push_seal_key = "s";
  d.push_grant = "g";
  d.account = "acc";
  d.android_id_hash = "h";
  EXPECT_EQ(compact_text(d),
            R"({"id":"dev","name":"Phone","platform":"android","addedAt":"a","lastSeenAt":"l",)"
            R"("online":false,"portBridging":{"enabled":false,"bridges":[],"autoDisableMinutes":5,)"
            R"("keepAlive":false},"via":"lan","publicKey":"pk","pushToken":"t","pushTokenUpdatedAt":"u",)"
            R"("pushSealKey":"s","pushGrant":"g","account":"acc","androidIdHash":"h"})");
  for (const std::string& text : {compact_text(d), pretty_text(d), compact_text(sample())}) {
    auto back = read_record_text<StoredDevice>(text);
    ASSERT_TRUE(back) << back.error();
    // Compares texts instead of records. The ordered parser keeps the key order, so a changed
    // order fails too, and dumping brings the pretty text down to the compact form.
    EXPECT_EQ(compact_text(*back), nlohmann::ordered_json::parse(text).dump());
  }
}

TEST(StoredDevice, ReadRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* needle;
  };
  // Repeats are caught both among the entry's keys ("online") and among the device's own
  // ("publicKey"). The public key may be absent but not null, whereas a null pushGrant counts as
  // unset. The array form is refused for this record.
  const Case cases[] = {
      {R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l"})", true, ""},
      {R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l","pushGrant":null,"x":1})", true, ""},
      {R"({"id":"d","name":"n","platform":"p","addedAt":"a","publicKey":"k"})", false, "\"lastSeenAt\" is missing"},
      {R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l","publicKey":"k","publicKey":"k"})", false, "\"publicKey\" is given twice"},
      {R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l","online":true,"online":true})", false, "\"online\" is given twice"},
      {R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l","publicKey":null})", false, "\"publicKey\""},
      {R"(["d","n","p","a","l"])", false, "struct StoredDevice"},
  };
  for (const Case& c : cases) {
    auto r = read_record_text<StoredDevice>(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << (r ? "" : " -> " + r.error());
    if (!r) {
      EXPECT_NE(r.error().find(c.needle), std::string::npos) << r.error();
    }
  }
  // A device without a public key is still readable and gets an empty string for it.
  auto plain = read_record_text<StoredDevice>(R"({"id":"d","name":"n","platform":"p","addedAt":"a","lastSeenAt":"l"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->public_key, "");
  EXPECT_FALSE(plain->push_grant);
}

}  // namespace
}  // namespace pellora::state
