/*
 * Tests the reading of two small records that arrive from outside, a device identity and a
 * launcher draft. Both can come as an object with named keys or as an array with fixed places, and
 * either as text or as an already parsed value. The cases check that these routes follow the same
 * rules for unknown, missing, null and repeated keys. Refusals are matched by a fragment of the
 * message, so the rest of its wording may change.
 */
#include "host/records/shared_records.h"

#include <gtest/gtest.h>

namespace pellora::state {
namespace {

TEST(DeviceIdentity, ObjectWithUnknownKeyReads) {
  // The unknown key holds nested arrays and objects, so the reader has to skip a whole value and
  // still find the keys after it.
  auto r = device_identity_from_text(
      R"({"id":"d1","extra":{"deep":[1,2,{"x":null}]},"name":"Phone","platform":"ios"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (DeviceIdentity{"d1", "Phone", "ios"}));
}

TEST(DeviceIdentity, ArrayOfThreeStringsReadsInOrder) {
  auto r = device_identity_from_text(R"(["d1","Phone","android"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (DeviceIdentity{"d1", "Phone", "android"}));
  // An array has no key names to tell which field is absent, so the error gives the expected
  // number of elements instead.
  auto shorter = device_identity_from_text(R"(["d1","Phone"])");
  ASSERT_FALSE(shorter);
  EXPECT_NE(shorter.error().find("struct DeviceIdentity with 3 elements"), std::string::npos)
      << shorter.error();
}

TEST(DeviceIdentity, RefusedRecordsNameWhatIsWrong) {
  struct Case {
    const char* text;
    const char* needle;
  };
  // A required string accepts neither null nor a number. A repeated key is refused outright
  // instead of letting the first or last value win.
  const Case cases[] = {
      {R"({"id":"d1","name":"Phone"})", "\"platform\" is missing"},
      {R"({"name":"Phone"})", "\"id\" is missing"},  // the first missing one in order
      {R"({"id":"d1","name":"Phone","platform":3})", "\"platform\""},
      {R"({"id":"d1","name":null,"platform":"ios"})", "\"name\""},
      {R"({"ID":"d1","name":"Phone","platform":"ios"})", "\"id\" is missing"},  // case-sensitive
      {R"({"id":"d1","id":"d2","name":"Phone","platform":"ios"})", "\"id\" is given twice"},
      {R"("d1")", "struct DeviceIdentity"},
  };
  for (const Case& c : cases) {
    auto r = device_identity_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " -> " << r.error();
    // Whatever the cause, the message also names the record that was being read.
    EXPECT_NE(r.error().find("struct DeviceIdentity"), std::string::npos) << r.error();
  }
}

TEST(LauncherDraft, NullIdIsTheSameAsNoId) {
  // The id is the draft's one optional field here, so null and absence have to give equal records.
  auto with_null = launcher_draft_from_text(
      R"({"id":null,"name":"Build","command":"make","shellId":"bash"})");
  auto without = launcher_draft_from_text(R"({"name":"Build","command":"make","shellId":"bash"})");
  ASSERT_TRUE(with_null) << with_null.error();
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(with_null->id.has_value());
  EXPECT_EQ(*with_null, *without);
  auto with_id = launcher_draft_from_text(
      R"({"id":"launcher-1","name":"Build","command":"make","shellId":"bash"})");
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->id, "launcher-1");
}

TEST(LauncherDraft, RepeatedNameIsRefused) {
  // The two names are not next to each other, so the reader must remember the keys it has seen,
  // not just the previous one.
  auto r = launcher_draft_from_text(
      R"({"name":"Build","command":"make","name":"Other","shellId":"bash"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("\"name\" is given twice"), std::string::npos) << r.error();
}

TEST(LauncherDraft, ArrayFormKeepsThePlaceOfTheId) {
  auto r = launcher_draft_from_text(R"([null,"Build","make","bash"])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (LauncherDraft{std::nullopt, "Build", "make", "bash"}));
  // Dropping the null shifts the other values one place to the left. The optional id therefore
  // needs its place in an array, although an object may omit it.
  auto no_place = launcher_draft_from_text(R"(["Build","make","bash"])");
  ASSERT_FALSE(no_place);
  EXPECT_NE(no_place.error().find("struct LauncherDraft with 4 elements"), std::string::npos)
      << no_place.error();
}

TEST(LauncherDraft, ValueAlreadyParsedFollowsTheSameRules) {
  // A parsed value takes a different entry point from text; the extra "color" key shows that
  // unknown keys are skipped there too.
  auto message = nlohmann::json::parse(
      R"({"launcher":{"name":"Build","command":"make","shellId":"bash","color":"red"}})");
  auto r = launcher_draft_from_value(message["launcher"]);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->shell_id, "bash");
  auto missing = launcher_draft_from_value(nlohmann::json{{"name", "Build"}, {"command", "make"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("\"shellId\" is missing"), std::string::npos) << missing.error();
  // The explicit array call makes this a plain list of three strings, which the value route reads
  // by position.
  auto device = device_identity_from_value(nlohmann::json::array({"a", "b", "c"}));
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->platform, "c");
}

}  // namespace
}  // namespace pellora::state
