/*
 * Reads the wall clock and turns arbitrary bytes into one printable line, one UTF-8 character at a
 * time, keeping no state between calls.
 */
#include "host/runtime/rt_helpers.h"

#include <fmt/format.h>

#include <chrono>

#include "wire/utf8.h"

namespace pellora::state {

std::int64_t clock_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The code point of the well-formed sequence of `len` bytes at p.
char32_t decode(const unsigned char* p, std::size_t len) {
  // `len` must be 1 to 4 and the bytes already checked: the lead byte's mask drops its length bits
  // and each later byte adds six bits. E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

}  // namespace

std::string debug_preview_text(std::string_view text, std::size_t max_bytes) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::size_t at = 0;
  while (at < text.size()) {
    if (at >= max_bytes) {
      out += "\u2026";
      break;
    }
    std::size_t len = wire::utf8_sequence_length(bytes + at, text.size() - at);
    char32_t c = len == 0 ? U'\uFFFD' : decode(bytes + at, len);
    // An invalid byte still advances by one, so the loop ends.
    at += len == 0 ? 1 : len;
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

}  // namespace pellora::state
