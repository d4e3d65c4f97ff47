#pragma once
// The one cleaner of control characters in text that programs print (window titles, notices,
// command lines): each caller says what a control character becomes, what happens to white space
// and how long the result may be. Control characters are those below U+0020 and U+007F to U+009F;
// white space is Unicode's White_Space of well-formed UTF-8. Characters are read loosely, as
// program output comes: a lead byte takes the bytes its value announces.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace pellora::state {

struct ControlTextRule {
  // A control character becomes a space (which counts as white space), else it is left out.
  bool controls_as_spaces = true;
  // Each run of white space becomes one space.
  bool fold_white_space = false;
  // White space goes at both ends.
  bool trim = false;
  // At most this many characters are kept.
  std::size_t max_chars = std::numeric_limits<std::size_t>::max();
  // A longer text keeps `max_chars` - 1 characters and "…" in place of the rest.
  bool ellipsis = false;
};

std::string control_text_clean(std::string_view text, const ControlTextRule& rule);

// Controls as spaces, white space trimmed at both ends, then at most `max_chars` characters.
std::string title_sanitize(std::string_view text, std::size_t max_chars);

}  // namespace pellora::state
