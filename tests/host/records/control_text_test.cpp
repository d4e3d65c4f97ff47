// The one cleaner of control characters in program output, under each rule its callers use: a
// session's title (controls left out, 256 characters), a notice's title or body (controls as
// spaces, trimmed, cut) and a title or command line as windows show it (also folded, with an
// ellipsis past 60 characters).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/records/control_text.h"

namespace pellora::state {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ControlText, EachRuleCleansTheSameCharacters) {
  const ControlTextRule dropped{.controls_as_spaces = false, .max_chars = 5};
  const ControlTextRule trimmed{.trim = true, .max_chars = 5};
  const ControlTextRule shown{.fold_white_space = true, .trim = true, .max_chars = 5, .ellipsis = true};
  const ControlTextRule spaced{};
  struct Case {
    const char* what;
    std::string text;
    const ControlTextRule& rule;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      // Controls: C0, DEL and C1 (U+0085 here), never the printable characters beside them.
      {"controls left out", "a\tb\x7f" "c\xc2\x85" "d", dropped, "abcd"},
      {"controls as spaces", "a\tb\x7f" "c\xc2\x85" "d", spaced, "a b c d"},
      {"U+00A0 is no control", "a\xc2\xa0" "b", dropped, "a\xc2\xa0" "b"},
      {"left out, not counted", "\x1b\x1b\x1b" "abcdefg", dropped, "abcde"},
      {"left out, white space kept", "  a  ", dropped, "  a  "},
      // Trimming: every Unicode white space and every control at both ends, none inside.
      {"trimmed", " \t\xe3\x80\x80" "a \xc2\xa0 b\r\n\xe2\x80\x83", trimmed, "a \xc2\xa0 b"},
      {"trimmed then cut", "  ab   c", trimmed, "ab   "},
      {"nothing left", " \t\xc2\x85\xe2\x80\xa8", trimmed, ""},
      {"a broken sequence is no white space", "\xe3\x80" "a", trimmed, "\xe3\x80" "a"},
      // Folding: each run one space; an ellipsis only past the limit.
      {"folded", "\t a \xe3\x80\x80\r\n b ", shown, "a b"},
      {"at the limit", "abcde", shown, "abcde"},
      {"past it", "abcdef", shown, "abcd\u2026"},
      {"characters, not bytes", repeat("\xc3\xa9", 6), shown, repeat("\xc3\xa9", 4) + "\u2026"},
      {"cut after the white space folds", "a  b  c  d  e", shown, "a b \u2026"},
      {"trailing white space does not count", "abcde   ", shown, "abcde"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_text_clean(c.text, c.rule), c.cleaned) << c.what;
  }
}

TEST(ControlText, TitleSanitizeTrimsThenCuts) {
  EXPECT_EQ(title_sanitize("  Hello world\n", 5), "Hello");
  EXPECT_EQ(title_sanitize("\tx\x1b" "y ", 256), "x y");
  EXPECT_EQ(title_sanitize(std::string(300, 't'), 256), std::string(256, 't'));
  EXPECT_EQ(title_sanitize("abc", 0), "");
}

}  // namespace
}  // namespace pellora::state
