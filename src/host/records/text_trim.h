#pragma once
// White space trimming for names and for text programs print. One table of white space serves
// every caller; the callers differ only in which characters they look at and in how they read
// bytes that are not well-formed UTF-8.

#include <cstddef>
#include <string_view>

namespace pellora::state {

// Which characters trim_white_space drops at both ends.
enum class WhiteSpace {
  // The ASCII white space bytes: space, tab, line feed, vertical tab, form feed, carriage return.
  ascii,
  // The Unicode White_Space characters of well-formed UTF-8 (U+0009..U+000D, U+0020, U+0085,
  // U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A byte that starts no
  // well-formed sequence is never white space.
  unicode,
  // The same characters, reading the bytes loosely: a lead byte takes the continuation bytes its
  // value announces without checking them (one byte when the text ends first) and any other byte
  // stands for itself, so a lone 0x85 or 0xA0 counts as white space. Meant for raw program output.
  unicode_loose,
};

// The text without the leading and trailing white space of the given kind; empty when nothing
// else is left.
std::string_view trim_white_space(std::string_view text, WhiteSpace which);

// The byte length of the white space character of the given kind that starts at text[at]; 0 when
// none does.
std::size_t white_space_length(std::string_view text, std::size_t at, WhiteSpace which);

}  // namespace pellora::state
