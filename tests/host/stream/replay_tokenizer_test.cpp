// Token and parameter tables for the replay tokenizer.
#include "host/stream/replay_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::stream {
namespace {

// Calls the tokenizer at chosen offsets and checks where each token ends, what kind it is and
// which bytes identify it, then reads a token's parameter bytes and parses them into numbers.
// Splitting and parsing are separate steps, so a sequence can be a valid token and still have its
// parameters refused. Each token's end is the next call's start, which is why the ends around
// broken or cut sequences matter as much as the kinds.
constexpr auto kPrint = TokenKind::print;
constexpr auto kControl = TokenKind::control;
constexpr auto kCsi = TokenKind::csi;
constexpr auto kEscape = TokenKind::escape;
constexpr auto kString = TokenKind::string;
constexpr auto kIncomplete = TokenKind::incomplete;
constexpr auto kInvalid = TokenKind::invalid;

struct TokenCase {
  const char* what;
  std::string text;
  std::size_t start;
  std::size_t limit;  // 0: the text length
  std::uint64_t end;
  TokenKind kind;
  // For a CSI these hold the marker, the intermediate and the final byte. For an escape, b1 is the
  // intermediate and b2 the final byte. For a control, b1 is the byte itself.
  std::uint8_t b1 = 0, b2 = 0, b3 = 0;
};

TEST(ReplayTokenizer, TokensMatchTheTable) {
  // An invalid sequence ends before the byte that broke it: "\x1b[1;2\x07" ends at 5, and the next
  // call reads BEL as a control. An OSC takes a closing BEL with it but leaves a closing ESC, so
  // ESC backslash becomes a token of its own. A print run takes at least one whole character: the
  // three-byte one starting at 1 ends the run at 4 although the limit is 2.
  const std::vector<TokenCase> cases = {
      {"lone ESC at the end", "\x1b", 0, 0, 1, kIncomplete},
      {"CSI without final", "\x1b[?25", 0, 0, 5, kIncomplete},
      {"OSC without terminator", "\x1b]0;title", 0, 0, 9, kIncomplete},
      {"two intermediates", "\x1b[1$$p", 0, 0, 4, kInvalid},
      {"parameter after intermediate", "\x1b[1$2p", 0, 0, 4, kInvalid},
      {"BEL inside CSI", "\x1b[1;2\x07", 0, 0, 5, kInvalid},
      {"BEL after invalid CSI is a control", "\x1b[1;2\x07", 5, 0, 6, kControl, 0x07},
      {"marker not first", "\x1b[1;?h", 0, 0, 4, kInvalid},
      {"CAN inside CSI", "\x1b[1\x18m", 0, 0, 3, kInvalid},
      {"33 params still tokenize", "\x1b[" + std::string(32, ';') + "m", 0, 0, 35, kCsi, 0, 0, 'm'},
      {"private mode set", "\x1b[?1049h", 0, 0, 8, kCsi, '?', 0, 'h'},
      {"soft reset", "\x1b[!p", 0, 0, 4, kCsi, 0, '!', 'p'},
      {"cursor position", "\x1b[5;10H", 0, 0, 7, kCsi, 0, 0, 'H'},
      {"OSC ended by BEL", "\x1b]0;t\x07x", 0, 0, 6, kString},
      {"OSC ended by ESC", "\x1b]0;t\x1b\\", 0, 0, 5, kString},
      {"ST after a string", "\x1b]0;t\x1b\\", 5, 0, 7, kEscape, 0, '\\'},
      {"DCS keeps BEL as content", "\x1bPq\x07z\x1b\\", 0, 0, 5, kString},
      {"OSC with CAN", "\x1b]0;a\x18", 0, 0, 5, kInvalid},
      {"OSC with C1", "\x1b]0;a\xc2\x9c", 0, 0, 5, kInvalid},
      {"designation", "\x1b(B", 0, 0, 3, kEscape, '(', 'B'},
      {"designation cut by ESC", "\x1b(\x1b", 0, 0, 2, kInvalid},
      {"designation at the end", "\x1b(", 0, 0, 2, kIncomplete},
      {"save cursor", "\x1b" "7", 0, 0, 2, kEscape, 0, '7'},
      {"ESC then control", "\x1b\x07", 0, 0, 1, kInvalid},
      {"ESC then UTF-8", "\x1b\xc3\xa9", 0, 0, 1, kInvalid},
      {"DEL", "\x7f", 0, 0, 1, kInvalid},
      {"SUB", "\x1a", 0, 0, 1, kInvalid},
      {"C1 in UTF-8", "\xc2\x85", 0, 0, 1, kInvalid},
      {"print run ends in front of C1", "ab\xc2\x85", 0, 0, 2, kPrint},
      {"print run ends in front of a control", "ab\rcd", 0, 0, 2, kPrint},
      {"print run ends in front of DEL", "ab\x7f", 0, 0, 2, kPrint},
      {"print run stops at limit", "abcdef", 0, 3, 3, kPrint},
      {"limit below start+1", "abcdef", 2, 0 + 1, 3, kPrint},
      {"character across the limit", "a\xe2\x94\x80z", 0, 2, 4, kPrint},
      {"carriage return", "\r", 0, 0, 1, kControl, '\r'},
  };
  for (const TokenCase& c : cases) {
    // Zero stands for the whole text, so no row can ask for a real limit of zero.
    const std::size_t limit = c.limit == 0 ? c.text.size() : c.limit;
    const ReplayToken t = compact_next_token(c.text, c.start, limit);
    EXPECT_EQ(t.start, c.start) << c.what;
    EXPECT_EQ(t.end, c.end) << c.what;
    EXPECT_EQ(t.token_kind(), c.kind) << c.what;
    // For the other kinds the identifying bytes are not compared.
    if (c.kind == kCsi || c.kind == kEscape || c.kind == kControl) {
      EXPECT_EQ(t.b1, c.b1) << c.what;
      EXPECT_EQ(t.b2, c.b2) << c.what;
      EXPECT_EQ(t.b3, c.b3) << c.what;
    }
  }
}

// Three sequences are read in a row, each from the end of the one before. The marker "?" and the
// space before "q" are not part of the parameters.
TEST(ReplayTokenizer, ParameterBytesSkipMarkerAndIntermediate) {
  const std::string text = "\x1b[?25;1h\x1b[1 q\x1b[m";
  const ReplayToken a = compact_next_token(text, 0, text.size());
  EXPECT_EQ(csi_param_bytes(text, a), "25;1");
  const ReplayToken b = compact_next_token(text, a.end, text.size());
  EXPECT_EQ(csi_param_bytes(text, b), "1");
  const ReplayToken c = compact_next_token(text, b.end, text.size());
  EXPECT_EQ(csi_param_bytes(text, c), "");
  // A print run has no parameters and gives an empty string rather than a failure.
  EXPECT_EQ(csi_param_bytes("ab", compact_next_token("ab", 0, 2)), "");
}

TEST(ReplayTokenizer, ParametersParseOrRefuse) {
  struct Case {
    std::string bytes;
    bool parsed;
    std::vector<std::uint32_t> values;
  };
  // Semicolons separate values, so 31 of them make 32 empty parameters and 32 make 33, one on each
  // side of the limit.
  std::string thirty_two(31, ';');
  std::string thirty_three(32, ';');
  // An empty parameter reads as zero, so even an empty string gives one value. A number that is
  // too large is held at 10000000 instead of wrapping round, while a colon makes the whole list
  // fail.
  const std::vector<Case> cases = {
      {"", true, {0}},
      {";", true, {0, 0}},
      {"4:3", false, {}},
      {"99999999999", true, {10000000}},
      {"12;;7", true, {12, 0, 7}},
      {thirty_two, true, std::vector<std::uint32_t>(32, 0)},
      {thirty_three, false, {}},
  };
  for (const Case& c : cases) {
    const auto params = compact_parse_csi_params(c.bytes);
    ASSERT_EQ(params.has_value(), c.parsed) << c.bytes;
    if (!params) continue;
    // Only the first count entries belong to the result, so the rest of the storage is left out of
    // the comparison.
    EXPECT_EQ(std::vector<std::uint32_t>(params->values.begin(), params->values.begin() + params->count),
              c.values)
        << c.bytes;
  }
}

}  // namespace
}  // namespace pellora::stream
