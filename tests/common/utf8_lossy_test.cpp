/*
 * Checks the decoder that makes any bytes into well-formed UTF-8 by putting U+FFFD in place of
 * each ill-formed part. It comes in three forms: one returns a new string, one appends to a
 * string, and one returns a view and copies only when it has to.
 */
#include "common/utf8_lossy.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::stream {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Bytes that begin a valid sequence but are cut short count as one part, so E2 82 gives one
// replacement. In E0 80 AF the 80 may not follow E0, so each byte is replaced by itself, which
// gives three.
TEST(Utf8Lossy, ReplacesEachIllFormedSubpart) {
  const Case cases[] = {
      {"ascii", "plain text, long enough for blocks", "plain text, long enough for blocks"},
      {"well formed", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"two-byte lead at end", "ab\xC3", "ab" + R},
      {"three-byte sequence cut at end", "ab\xE2\x82", "ab" + R},
      {"four-byte sequence cut by ASCII", "\xF0\x9F\x98" "A", R + "A"},
      {"cut sequence does not swallow ESC", "\xE2\x82\x1b[?1h", R + "\x1b[?1h"},
      {"stray continuation", "a\x80z", "a" + R + "z"},
      {"C0 and C1 never start a sequence", "\xC0\xAF\xC1\xBF", R + R + R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 and up", "\xF5\xFF", R + R},
      {"bad byte inside an ASCII block", "abcdefghij\xFFklmnopqrstu", "abcdefghij" + R + "klmnopqrstu"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_decode_lossy(c.in), c.out) << c.name;
  }
}

TEST(Utf8Lossy, AppendsToExistingText) {
  std::string out = "x";
  // The lone lead byte at the end is replaced at once; it is not held back for a later append.
  const std::uint8_t bytes[] = {'y', 0xC3};
  utf8_decode_lossy_append(out, bytes);
  EXPECT_EQ(out, "xy" + R);
}

TEST(Utf8Lossy, ViewCopiesOnlyWhenSomethingIsReplaced) {
  std::string scratch = "old";
  const std::string good = "caf\xC3\xA9 and a long enough ASCII tail";
  const std::string_view same =
      utf8_decode_lossy_view({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()}, scratch);
  // Equal pointers prove that the view refers to the input itself, so it lives only as long as
  // `good` does.
  EXPECT_EQ(same.data(), good.data());
  EXPECT_EQ(same.size(), good.size());

  const std::string bad = "caf\xC3 and a long enough ASCII tail";
  const std::string_view fixed =
      utf8_decode_lossy_view({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}, scratch);
  // Here the view refers to scratch, whose earlier text is replaced and not appended to.
  EXPECT_EQ(fixed.data(), scratch.data());
  EXPECT_EQ(fixed, "caf" + R + " and a long enough ASCII tail");
}

}  // namespace
}  // namespace pellora::stream
