// Build identity: comparison and JSON.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "wire/build_id.h"

namespace pellora::wire {
namespace {

// The numbers in the versions are compared first and the stamps only when those leave a tie. A
// stamp that cannot be read then gives Undecided, not an error.
TEST(BuildId, CompareFollowsVersionNumbersThenStampTimes) {
  // `order` is that of `first` seen from `second`: Newer means that `first` is the newer build.
  struct Case {
    BuildId first;
    BuildId second;
    BuildOrder order;
  };
  // Where both sides carry this stamp, it cannot decide and the result comes from the versions
  // alone.
  const std::string stamp = "65a1b2c3-00b4e000";
  // Numbers compare as numbers, so 0.4.10 is newer than 0.4.9, and a version that runs out first
  // is older, as 0.4 against 0.4.0. The stamp's time is hexadecimal in either case and must fit 32
  // bits: 100000000 is one digit too long and leaves the order undecided. A version number past 64
  // bits counts as no number, which makes it older than 1.
  const std::vector<Case> cases = {
      {{"0.4.10", stamp}, {"0.4.9", stamp}, BuildOrder::Newer},
      {{"0.4.9", stamp}, {"0.4.10", stamp}, BuildOrder::Older},
      {{"0.4", stamp}, {"0.4.0", stamp}, BuildOrder::Older},
      {{"1.0.0", stamp}, {"0.99.99", stamp}, BuildOrder::Newer},
      // Pre-release and build text is not compared: the stamps decide.
      {{"1.2.3-beta.4", "65a1b2c4-0"}, {"1.2.3", "65a1b2c3-0"}, BuildOrder::Newer},
      {{"1.2.3-beta.4", "65a1b2c3-0"}, {"1.2.3", "65a1b2c4-0"}, BuildOrder::Older},
      {{"1.2.3-beta.4", stamp}, {"1.2.3", stamp}, BuildOrder::Undecided},
      {{"1.2.3+7", stamp}, {"1.2.3", stamp}, BuildOrder::Newer},
      // Only the time-stamp half counts.
      {{"0.4.4", "65a1b2c4-00001000"}, {"0.4.4", "65a1b2c3-00ffffff"}, BuildOrder::Newer},
      {{"0.4.4", "65A1B2C4-0"}, {"0.4.4", "65a1b2c3-0"}, BuildOrder::Newer},
      {{"0.4.4", "+65a1b2c4"}, {"0.4.4", "65a1b2c3-0"}, BuildOrder::Newer},
      {{"0.4.4", "0-0"}, {"0.4.4", stamp}, BuildOrder::Older},
      {{"0.4.4", "65a1b2c3-00000001"}, {"0.4.4", "65a1b2c3-00000002"}, BuildOrder::Undecided},
      {{"0.4.4", "zz-0"}, {"0.4.4", stamp}, BuildOrder::Undecided},
      {{"0.4.4", stamp}, {"0.4.4", "-1"}, BuildOrder::Undecided},
      {{"0.4.4", "100000000-0"}, {"0.4.4", stamp}, BuildOrder::Undecided},
      {{"0.4.4", stamp}, {"0.4.4", stamp}, BuildOrder::Undecided},
      // Versions that begin with text have no numbers.
      {{"dev", stamp}, {"0.1", stamp}, BuildOrder::Older},
      {{"v2", "2-0"}, {"dev", "1-0"}, BuildOrder::Newer},
      {{"18446744073709551616", stamp}, {"1", stamp}, BuildOrder::Older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.version + " " + c.first.stamp + " vs " + c.second.version + " " +
                 c.second.stamp);
    EXPECT_EQ(build_id_compare(c.first, c.second), c.order);
  }
}

TEST(BuildId, CurrentCarriesTheVersionAndTheExecutableStamp) {
  const BuildId current = build_id_current("0.4.4");
  EXPECT_EQ(current.version, "0.4.4");
  // The stamp depends on the test binary, so only its shape can be checked: two groups of eight
  // lowercase hexadecimal digits.
  EXPECT_TRUE(std::regex_match(current.stamp, std::regex("[0-9a-f]{8}-[0-9a-f]{8}"))) << current.stamp;
}

// The writer is compared as text, which fixes the key order. The reader takes the keys in either
// order and skips unknown ones, but refuses a missing key or a version that is a number.
TEST(BuildId, JsonKeepsItsKeyOrderAndNeedsBothKeys) {
  EXPECT_EQ(to_json_text(BuildId{"0.4.4", "65a1b2c3-00b4e000"}),
            R"({"version":"0.4.4","stamp":"65a1b2c3-00b4e000"})");
  auto read = strict_json::read_text<BuildId>(R"({"extra":[1],"stamp":"0-0","version":"1"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (BuildId{"1", "0-0"}));
  EXPECT_FALSE(strict_json::read_text<BuildId>(R"({"version":"1"})"));
  EXPECT_FALSE(strict_json::read_text<BuildId>(R"({"stamp":"0-0"})"));
  EXPECT_FALSE(strict_json::read_text<BuildId>(R"({"version":1,"stamp":"0-0"})"));
}

}  // namespace
}  // namespace pellora::wire
