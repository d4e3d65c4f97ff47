// The keeper pipe's encoder and keeper_parse_frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "wire/keeper_frame.h"

namespace pellora::wire {
namespace {

using test::bytes;

TEST(KeeperFrame, TheEmptyDataFrameIsSevenBytes) {
  // The id's two length bytes are written even when the id is empty: the length is 1 + 2 = 3, and
  // with its own four bytes the frame has seven.
  auto frame = keeper_write_control_frame(KeeperData{"", {}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Bytes{0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}));
  EXPECT_EQ(keeper_parse_frame(2, Bytes{0x00, 0x00}), KeeperFrame(KeeperData{"", {}}));
}

TEST(KeeperFrame, DataFramesCarryRawBytesAfterTheId) {
  // The id has two characters but three bytes, and its length field counts bytes. The data is not
  // valid UTF-8, which is allowed here, unlike in the UI pipe's data frames.
  const KeeperData data{"s\xC3\xA9", Bytes{0xFF, 0x00, 0x1B, '['}};
  auto frame = keeper_write_control_frame(data);
  ASSERT_TRUE(frame);
  // 0x0A is 1 byte of kind, 2 of id length, 3 of id and 4 of data.
  EXPECT_EQ(*frame, (Bytes{0x0A, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 's', 0xC3, 0xA9, 0xFF, 0x00,
                           0x1B, '['}));
  EXPECT_EQ(keeper_parse_frame(2, Bytes(frame->begin() + 5, frame->end())), KeeperFrame(data));
}

TEST(KeeperFrame, ControlFramesAreKindOneJson) {
  auto frame = keeper_write_control_frame(Control{Control::Busy{}});
  ASSERT_TRUE(frame);
  // 0x0D is the kind byte and the 12 bytes of the JSON text.
  Bytes expected = {0x0D, 0x00, 0x00, 0x00, 0x01};
  const Bytes json = bytes(R"({"t":"busy"})");
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(*frame, expected);
  EXPECT_EQ(keeper_parse_frame(1, json), KeeperFrame(Control{Control::Busy{}}));
}

TEST(KeeperFrame, WritingABadFrameFails) {
  // Like the other failures of the encoders: an error, not an empty frame that reads as success.
  auto frame = keeper_write_control_frame(BadFrame{});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "a frame that could not be read cannot be written");
}

// The parser reports no error of its own: whatever it cannot use becomes a BadFrame value, so the
// caller still gets one result for each frame.
TEST(KeeperFrame, UnusableFramesReadAsBadFrame) {
  struct Case {
    const char* what;
    std::uint8_t kind;
    Bytes payload;
  };
  // An id length of 05 00 means five bytes where only two follow. Kind 3 fails although its
  // payload would be a good message under kind 1.
  const std::vector<Case> cases = {
      {"data payload of one byte", 2, {0x05}},
      {"data payload with nothing", 2, {}},
      {"id length past the end", 2, {0x05, 0x00, 'a', 'b'}},
      {"id not UTF-8", 2, {0x02, 0x00, 0xC3, 0x28, 'x'}},
      {"kind 3", 3, bytes(R"({"t":"busy"})")},
      {"kind 0", 0, {}},
      {"JSON of an unknown tag", 1, bytes(R"({"t":"launch"})")},
      {"JSON with trailing text", 1, bytes(R"({"t":"busy"} x)")},
      {"not JSON", 1, bytes("busy")},
      {"empty message", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keeper_parse_frame(c.kind, c.payload), KeeperFrame(BadFrame{}));
  }
}

}  // namespace
}  // namespace pellora::wire
