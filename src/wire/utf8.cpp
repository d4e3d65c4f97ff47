#include "wire/utf8.h"

#include <cstring>

namespace pellora::wire {

namespace {

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n) {
  if (n == 0) return 0;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or the overlong leads C0 and C1
  if (c < 0xE0) return n >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !is_continuation(p[2])) return 0;
    const unsigned char d = p[1];
    if (c == 0xE0) return d >= 0xA0 && d <= 0xBF ? 3 : 0;  // no overlong forms
    if (c == 0xED) return d >= 0x80 && d <= 0x9F ? 3 : 0;  // no surrogates
    return is_continuation(d) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4 || !is_continuation(p[2]) || !is_continuation(p[3])) return 0;
    const unsigned char d = p[1];
    if (c == 0xF0) return d >= 0x90 && d <= 0xBF ? 4 : 0;  // no overlong forms
    if (c == 0xF4) return d >= 0x80 && d <= 0x8F ? 4 : 0;  // nothing past U+10FFFF
    return is_continuation(d) ? 4 : 0;
  }
  return 0;
}

bool utf8_valid(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Terminal output is mostly ASCII: test eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) return true;
    const std::size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return cut;
}

}  // namespace pellora::wire
