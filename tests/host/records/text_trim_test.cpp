#include "host/records/text_trim.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::state {
namespace {

// Each row gives the result for the three kinds. Names (unicode) and the computer's name (ascii)
// differ on non-ASCII white space; program output (unicode_loose) differs from names only on bytes
// that are not well-formed UTF-8.
TEST(TextTrim, WhiteSpaceTable) {
  struct Row {
    const char* name;
    std::string text;
    std::string ascii;
    std::string unicode;
    std::string loose;
  };
  const Row rows[] = {
      {"empty", "", "", "", ""},
      {"only spaces", " \t\r\n\v\f", "", "", ""},
      {"both ends", "  a b \t", "a b", "a b", "a b"},
      {"inner space kept", "a \xC2\xA0 b", "a \xC2\xA0 b", "a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "x", "x"},
      {"ideographic space alone", "\xE3\x80\x80", "\xE3\x80\x80", "", ""},
      {"next line", "\xC2\x85x", "\xC2\x85x", "x", "x"},
      {"file separator is no space", "\x1Cx", "\x1Cx", "\x1Cx", "\x1Cx"},
      {"zero-width space is no space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx",
       "\xE2\x80\x8Bx"},
      {"lone 0x85 and 0xA0", "\x85x\xA0", "\x85x\xA0", "\x85x\xA0", "x"},
      {"lead byte then space", "x\xC2 ", "x\xC2", "x\xC2", "x"},
      {"overlong space", "\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x", "x"},
      {"cut sequence at the end", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
      {"malformed byte kept inside", " \xFF ", "\xFF", "\xFF", "\xFF"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::string(trim_white_space(r.text, WhiteSpace::ascii)), r.ascii);
    EXPECT_EQ(std::string(trim_white_space(r.text, WhiteSpace::unicode)), r.unicode);
    EXPECT_EQ(std::string(trim_white_space(r.text, WhiteSpace::unicode_loose)), r.loose);
  }
}

}  // namespace
}  // namespace pellora::state
