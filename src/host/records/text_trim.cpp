#include "host/records/text_trim.h"

#include <cstddef>

#include "wire/utf8.h"

namespace pellora::state {

namespace {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the sequence of `length` bytes at p, its continuation bytes taken as they are.
char32_t sequence_value(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  char32_t c = p[0] & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

// Whether the character starting at text[i] is white space of the given kind; `length` gets the
// number of bytes it takes.
bool white_space_at(std::string_view text, std::size_t i, WhiteSpace which, std::size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t left = text.size() - i;
  switch (which) {
    case WhiteSpace::ascii:
      length = 1;
      return p[0] == ' ' || (p[0] >= '\t' && p[0] <= '\r');
    case WhiteSpace::unicode:
      length = wire::utf8_sequence_length(p, left);
      if (length == 0) {
        length = 1;
        return false;
      }
      return is_unicode_white_space(sequence_value(p, length));
    case WhiteSpace::unicode_loose:
      length = p[0] < 0xC0 ? 1 : p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
      if (length > left) length = 1;
      return is_unicode_white_space(sequence_value(p, length));
  }
  length = 1;
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view text, WhiteSpace which) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (!white_space_at(text, i, which, length)) {
      if (!seen) begin = i;
      seen = true;
      end = i + length;
    }
    i += length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::size_t white_space_length(std::string_view text, std::size_t at, WhiteSpace which) {
  if (at >= text.size()) return 0;
  std::size_t length = 1;
  return white_space_at(text, at, which, length) ? length : 0;
}

}  // namespace pellora::state
