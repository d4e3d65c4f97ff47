#pragma once
// UTF-8 decoding that never fails: each ill-formed sequence becomes U+FFFD.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pellora::stream {

// Appends bytes to out as well-formed UTF-8. Every maximal ill-formed subpart (a stray continuation
// byte, a byte that never starts a sequence, or a sequence cut short by the next byte or by the end
// of the input) is replaced by one U+FFFD; well-formed sequences and ASCII are copied unchanged.
void utf8_decode_lossy_append(std::string& out, std::span<const std::uint8_t> bytes);

std::string utf8_decode_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_decode_lossy(std::string_view bytes);

// The same text without a copy when it can be had: a view of bytes themselves when they are
// well-formed, else of scratch, which is overwritten with the decoded text.
std::string_view utf8_decode_lossy_view(std::span<const std::uint8_t> bytes, std::string& scratch);

}  // namespace pellora::stream
