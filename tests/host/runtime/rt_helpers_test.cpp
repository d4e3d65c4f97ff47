/*
 * Compares preview texts with exact expected strings and brackets the millisecond clock between
 * two direct reads of the system clock.
 */
#include "host/runtime/rt_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pellora::state {
namespace {

TEST(RtHelpers, DebugPreviewText) {
  struct Row {
    std::string text;
    std::size_t max;
    std::string preview;
  };
  // The ellipsis appears only when input is left over: "abcdef" with a limit of 3 is cut, "abc" is
  // not. Escapes do not count towards the limit, and a byte that is not valid UTF-8 shows as the
  // replacement character U+FFFD.
  const Row rows[] = {
      {"a\tb", 100, "a\\tb"},
      {"a\tb", 1, "a\u2026"},
      {"a", 1, "a"},
      {"", 0, ""},
      {"ab", 0, "\u2026"},
      {"line\r\nnext", 100, "line\\r\\nnext"},
      {"\x1b[0m", 100, "\\u{1b}[0m"},
      {"\x7f~ ", 100, "\\u{7f}~ "},
      {"caf\xc3\xa9!", 100, "caf\\u{e9}!"},
      // The limit counts input bytes: the two-byte character is taken whole, then the cut.
      {"\xc3\xa9xyz", 1, "\\u{e9}\u2026"},
      {"\xf0\x9f\x98\x80", 100, "\\u{1f600}"},
      {"a\xff" "b", 100, "a\\u{fffd}b"},
      {"abcdef", 3, "abc\u2026"},
      {"abc", 3, "abc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(debug_preview_text(r.text, r.max), r.preview);
  }
}

TEST(RtHelpers, ClockUnixMsIsTheSystemClock) {
  using namespace std::chrono;
  std::int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t now = clock_unix_ms();
  std::int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Equality is allowed because all three reads can fall within the same millisecond.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace pellora::state
