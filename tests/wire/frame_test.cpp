// Frame layout, the UI pipe's encoders and decode_frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "wire/desktop_hello.h"
#include "wire/keeper_frame.h"
#include "wire/ui_frame.h"
#include "wire/utf8.h"

namespace pellora::wire {
namespace {

using test::bytes;
using test::text;

// Copies the unit whole, so the result is n times the unit's size in bytes: 150 copies of a
// two-byte character make 300 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Frame, LayoutIsLengthKindPayload) {
  // The length counts the kind byte and the payload but not its own four bytes, so "ab" gives 1 +
  // 2 = 3, written with the low byte first.
  auto frame = encode_frame(7, bytes("ab"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Bytes{0x03, 0x00, 0x00, 0x00, 0x07, 'a', 'b'}));

  // Even a frame without a payload has length 1, because the kind byte is counted. A length of 0
  // is therefore never written.
  auto empty = encode_frame(1, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Bytes{0x01, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Frame, MessageFramesCarryTheCompactTextOrTheRecord) {
  const std::string json = R"({"t":"goodbye","reason":"quit"})";
  auto app = encode_message_frame(json);
  auto host = encode_host_message_frame(json);
  ASSERT_TRUE(app);
  ASSERT_TRUE(host);
  // For a text that is already JSON the two encoders must agree byte for byte.
  EXPECT_EQ(*app, *host);
  EXPECT_EQ(get_u32_le(app->data()), json.size() + 1);
  EXPECT_EQ((*app)[4], 1);
  // The payload starts at byte 5, after four bytes of length and one of kind.
  EXPECT_EQ(text(Bytes(app->begin() + 5, app->end())), json);

  // A record that writes itself goes through the same seam.
  Welcome welcome;
  welcome.build = {"0.4.4", "65a1b2c3-00b4e000"};
  welcome.pid = 12;
  welcome.identifier = std::string(kDesktopIdentifier);
  welcome.accepted = true;
  auto framed = encode_host_message_frame(welcome);
  ASSERT_TRUE(framed);
  // The record is given to the encoder itself, not as text, so its frame is held against what
  // to_json_text makes of the same record.
  const std::string expected = to_json_text(welcome);
  EXPECT_EQ(get_u32_le(framed->data()), expected.size() + 1);
  EXPECT_EQ(text(Bytes(framed->begin() + 5, framed->end())), expected);
}

TEST(DataFrame, EncodesItsLayoutAndDecodesBack) {
  // The eight bytes of the offset all differ, so a wrong byte order shows. The check mark takes
  // three bytes, so a length counted in characters would show too.
  auto frame = encode_data_frame("main", "s1", "hi \xE2\x9C\x93", 0x0102030405060708ULL);
  ASSERT_TRUE(frame);
  // Each name follows its one-byte length, then come eight bytes of offset, low byte first. The
  // text has no length of its own and runs to the end of the frame. Here that is 5 + 3 + 8 + 6 =
  // 22 bytes, so the frame's length field holds 23.
  const Bytes expected_payload = {4,    'm',  'a',  'i',  'n',  2,   's', '1', 0x08, 0x07,
                                  0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 'h', 'i', ' ',  0xE2,
                                  0x9C, 0x93};
  EXPECT_EQ(get_u32_le(frame->data()), expected_payload.size() + 1);
  EXPECT_EQ((*frame)[4], 2);
  EXPECT_EQ(Bytes(frame->begin() + 5, frame->end()), expected_payload);

  auto decoded = decode_frame(2, expected_payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<DataFrame>(*decoded),
            (DataFrame{"main", "s1", "hi \xE2\x9C\x93", 0x0102030405060708ULL}));
}

// A name's length is one byte, so at most 255 bytes are kept, and the cut moves back to the start
// of a character. Of 300 bytes in two-byte characters 127 whole ones fit, which is 254; in
// four-byte characters 63 fit, which is 252. Three-byte characters fill the 255 exactly with 85.
TEST(DataFrame, NamesAreCutWithoutSplittingACharacter) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"150 two-byte characters", repeat("\xC3\xA9", 150), 254},
      {"300 ASCII bytes", std::string(300, 'a'), 255},
      {"100 three-byte characters", repeat("\xE2\x82\xAC", 100), 255},
      {"75 four-byte characters", repeat("\xF0\x9F\x98\x80", 75), 252},
      {"exactly 255 bytes", std::string(255, 'b'), 255},
      {"short", "w1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same name serves as label and session id, so the cut is checked in both fields.
    auto frame = encode_data_frame(c.name, c.name, "x", 9);
    ASSERT_TRUE(frame);
    // decode_frame refuses names that are not UTF-8, so a cut inside a character would already
    // fail here.
    auto decoded = decode_frame((*frame)[4], Bytes(frame->begin() + 5, frame->end()));
    ASSERT_TRUE(decoded) << decoded.error().text;
    const auto& data = std::get<DataFrame>(*decoded);
    EXPECT_EQ(data.label, c.name.substr(0, c.kept));
    EXPECT_EQ(data.session_id, c.name.substr(0, c.kept));
    EXPECT_EQ(data.text, "x");
    EXPECT_EQ(data.offset, 9u);
  }
}

TEST(DataFrame, TheTextIsNeverCut) {
  // Far longer than the 255 bytes a name may have: the text ends where the frame ends, so only the
  // limit on the whole frame bounds it.
  const std::string long_text(100'000, 'z');
  auto frame = encode_data_frame("w", "s", long_text, 0);
  ASSERT_TRUE(frame);
  auto decoded = decode_frame(2, Bytes(frame->begin() + 5, frame->end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<DataFrame>(*decoded).text, long_text);
}

TEST(DecodeFrame, MalformedDataFramesFailWithTheirTexts) {
  // Any eight bytes make a valid offset, so the cases that use these can fail only for their names
  // or their text.
  const Bytes offset8 = {1, 2, 3, 4, 5, 6, 7, 8};
  // The head is taken by value and returned, so calls can be nested to join names, offset and text
  // without changing the parts.
  auto with = [&](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* what;
    Bytes payload;
    const char* error;
  };
  // The truncated cases stop at each successive field: {5, 'a', 'b'} claims five bytes of label
  // with two left, and the last has seven bytes where the offset needs eight. In the UTF-8 cases
  // 0xC3 lacks its continuation byte, and ED A0 80 would encode a surrogate, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {"empty payload", {}, "a truncated data frame"},
      {"no session id length", {0}, "a truncated data frame"},
      {"label length past the end", {5, 'a', 'b'}, "a truncated data frame"},
      {"session id length past the end", {1, 'a', 9, 's'}, "a truncated data frame"},
      {"names leave 7 bytes", {1, 'a', 1, 's', 1, 2, 3, 4, 5, 6, 7}, "a truncated data frame"},
      {"label not UTF-8", with({2, 0xC3, 0x28, 0}, offset8), "a data frame's name is not UTF-8"},
      {"session id not UTF-8", with({0, 1, 0xFF}, offset8), "a data frame's name is not UTF-8"},
      {"surrogate in the label", with({3, 0xED, 0xA0, 0x80, 0}, offset8),
       "a data frame's name is not UTF-8"},
      {"text not UTF-8", with(with({0, 0}, offset8), {'o', 'k', 0xFE}),
       "terminal output that is not UTF-8"},
      {"text ends inside a character", with(with({0, 0}, offset8), {0xE2, 0x82}),
       "terminal output that is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_frame(2, c.payload);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, FrameErrorKind::InvalidData);
    EXPECT_EQ(decoded.error().text, c.error);
  }
}

TEST(DecodeFrame, ExactlyEightBytesAfterTheNamesIsAnEmptyText) {
  // The two names take four of the twelve bytes and the offset takes the other eight, which leaves
  // nothing for the text. One byte fewer would be a truncated frame. The offset's low byte comes
  // first, so it reads as 255.
  auto decoded = decode_frame(2, Bytes{1, 'w', 1, 's', 0xFF, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<DataFrame>(*decoded), (DataFrame{"w", "s", "", 0xFF}));
}

TEST(DecodeFrame, KindOnePassesThePayloadOnUnchecked) {
  // 0xFF occurs nowhere in UTF-8, so this is neither text nor JSON, and still the bytes must come
  // out as they went in.
  const Bytes payload = {'{', 0xFF, '}'};
  auto decoded = decode_frame(1, payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<UiMessage>(*decoded).json, payload);
}

TEST(DecodeFrame, OtherKindsReadAsTheUnknownFrameMessage) {
  for (std::uint8_t kind : {0, 3, 4, 255}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto decoded = decode_frame(kind, bytes("whatever"));
    ASSERT_TRUE(decoded);
    const auto& message = std::get<UiMessage>(*decoded);
    EXPECT_EQ(message.text(), R"({"t":"unknownFrame"})");
    EXPECT_EQ(message.json.size(), 20u);
  }
}

TEST(Encoders, OversizeFramesAreRefusedAndWriteNothing) {
  // Large buffers are costly to touch, so one buffer of the limit's size serves every case.
  const std::size_t limit = kMaxFrameLength;  // kind byte + payload
  // With the kind byte these 67,108,864 bytes make a frame of 67,108,865, the number in the
  // expected error.
  std::string big(limit, 'x');
  const std::string_view over(big);                       // one byte too many for a message
  const std::string_view at_limit = over.substr(0, limit - 1);
  const auto over_bytes = std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
  const std::string too_large = "a frame of 67108865 bytes is over the 64 MiB limit";

  struct Case {
    const char* what;
    Expected<Bytes> result;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"raw frame", encode_frame(1, over_bytes), too_large});
  cases.push_back({"UI message", encode_message_frame(over), too_large});
  cases.push_back({"host message", encode_host_message_frame(over), too_large});
  // label "w", id "s": 1 + 1 + 1 + 1 + 8 bytes before the text.
  cases.push_back({"UI data", encode_data_frame("w", "s", over.substr(0, limit - 12), 0), too_large});
  // Each name is cut to 255 bytes before the size is judged. The payload ahead of the text is then
  // 8 + 2 + 510 = 520 bytes, and the text fills the rest up to one byte too many.
  cases.push_back({"UI data with long names",
                   encode_data_frame(std::string(300, 'l'), std::string(300, 'i'),
                                     over.substr(0, limit - 8 - 2 - 2 * 255), 0),
                   too_large});
  {
    // The JSON text around the meta text, plus the kind byte, takes the rest.
    const std::size_t around = control_to_json(Control{Control::SetMeta{"s", ""}}).size() + 1;
    Control set_meta{Control::SetMeta{"s", std::move(big)}};
    auto& meta = std::get<Control::SetMeta>(set_meta.msg).meta;
    meta.resize(limit - around + 1);
    cases.push_back({"keeper control", keeper_write_control_frame(set_meta), too_large});
    big = std::move(meta);
  }
  {
    // id "s": 2 + 1 bytes before the data.
    KeeperData data{"s", Bytes(limit - 3, 0x41)};
    cases.push_back({"keeper data", keeper_write_control_frame(data), too_large});
  }
  // The id's length field has two bytes and holds at most 65,535, so one byte more has its own
  // error although the frame is far below the size limit.
  cases.push_back({"keeper session id",
                   keeper_write_control_frame(KeeperData{std::string(65'536, 'i'), {}}),
                   "a session id of 65536 bytes is too long"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.error);
  }

  // The largest frame is made, and an id of 65,535 bytes is carried.
  auto largest = encode_message_frame(at_limit);
  ASSERT_TRUE(largest);
  EXPECT_EQ(get_u32_le(largest->data()), limit);
  // The four bytes of the length field come on top of the limit.
  EXPECT_EQ(largest->size(), limit + 4);
  auto long_id = keeper_write_control_frame(KeeperData{std::string(65'535, 'i'), {}});
  ASSERT_TRUE(long_id);
  // The id's length stands right after the frame's length and kind, at byte 5.
  EXPECT_EQ(get_u16_le(long_id->data() + 5), 65'535);
}

TEST(Utf8, AcceptsWellFormedAndRejectsMalformedSequences) {
  EXPECT_TRUE(utf8_valid(std::string_view("")));
  EXPECT_TRUE(utf8_valid(std::string_view("plain ascii that is longer than eight bytes")));
  EXPECT_TRUE(utf8_valid(std::string_view("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF")));
  // These are a lone continuation byte, overlong forms such as C0 AF, a surrogate, code points
  // above U+10FFFF, bytes that can start no character, and sequences cut off at the end. The
  // accepted F4 8F BF BF above is U+10FFFF itself, the last valid one.
  for (std::string_view bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80",
                               "\xF0\x80\x80\xAF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
                               "abcdefgh\xC3", "abc\xE2\x82"}) {
    EXPECT_FALSE(utf8_valid(bad)) << testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace pellora::wire
