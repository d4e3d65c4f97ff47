#pragma once
// Small stateless helpers that many parts of the host share. (clone_if_accepted lives with the host
// core, in host_core.h.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellora::state {

// The current UTC time in milliseconds since 1970-01-01.
std::int64_t clock_unix_ms();

// A one-line, printable preview of text for log lines. Printable ASCII (0x20..0x7E) stays; tab,
// line feed and carriage return become \t, \n and \r; any other character becomes \u{x} with its
// code point in lower-case hex (a byte that starts no valid UTF-8 sequence counts as one U+FFFD).
// Before each character, once `max_bytes` input bytes have been consumed, "…" is appended and the
// rest is dropped, so an input of exactly `max_bytes` bytes gets no "…".
std::string debug_preview_text(std::string_view text, std::size_t max_bytes);

}  // namespace pellora::state
