#pragma once
// UTF-8 checks and cuts for frame names, terminal text and JSON strings.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pellora::wire {

// Length of the well-formed UTF-8 sequence at the start of [p, p + n), or 0 when none starts
// there (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a cut
// sequence).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n);

// True when every byte belongs to a well-formed UTF-8 sequence.
bool utf8_valid(const unsigned char* p, std::size_t n);
inline bool utf8_valid(std::string_view bytes) {
  return utf8_valid(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
inline bool utf8_valid(std::span<const std::uint8_t> bytes) {
  return utf8_valid(bytes.data(), bytes.size());
}

// The length of the longest prefix of at most max bytes that does not end inside a character:
// start at max (or the text's length when shorter) and step back while the byte there is a
// continuation byte.
std::size_t utf8_cut_length(std::string_view text, std::size_t max);

}  // namespace pellora::wire
