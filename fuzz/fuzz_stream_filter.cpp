// Fuzzes the output road's text steps: the input is cut into chunks (each chunk's length comes
// from one input byte), each chunk goes through the UTF-8 hold-back and the stream filter, and at
// the end the carry is flushed. Checks: each filtered piece and the carry are valid UTF-8 (no
// character is split), the filtered output followed by the final carry is a subsequence of the
// text fed to the filter, and the hold-back never keeps more than a cut character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/stream/stream_filter.h"
#include "common/utf8_lossy.h"

namespace {

using namespace pellora::stream;

bool valid_utf8(std::string_view text) { return utf8_decode_lossy(text) == text; }

bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t j = 0;
  for (const char c : whole) {
    if (j < part.size() && part[j] == c) ++j;
  }
  return j == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  StreamFilterState state;
  std::string buffer;
  std::string fed;  // all text given to the filter
  std::string out;  // all text the filter passed on
  std::size_t at = 0;
  while (at < input.size()) {
    // The first byte of each chunk says how long it is (1 to 64 bytes, the byte included).
    const std::size_t len = 1 + (static_cast<unsigned char>(input[at]) % 64);
    const std::string_view chunk = input.substr(at, len);
    at += chunk.size();

    buffer.append(chunk);
    const std::string text = stream_take_utf8_prefix(buffer);
    if (!valid_utf8(text) || buffer.size() > 3) __builtin_trap();
    if (!buffer.empty() && utf8_decode_lossy(std::string_view(buffer)) == buffer) __builtin_trap();
    if (text.empty()) continue;

    fed += text;
    const std::string piece = stream_opt_filter(state, text);
    if (!valid_utf8(piece) || !valid_utf8(state.carry)) __builtin_trap();
    if (state.carry.size() > kStreamCarryLimit) __builtin_trap();
    if (!state.carry.empty() && state.carry[0] != '\x1B') __builtin_trap();
    out += piece;
  }
  out += stream_filter_take_carry(state);
  if (!is_subsequence(out, fed)) __builtin_trap();

  // The filter on the whole text at once obeys the same rules.
  StreamFilterState once;
  std::string whole = stream_opt_filter(once, fed);
  if (!valid_utf8(whole)) __builtin_trap();
  whole += stream_filter_take_carry(once);
  if (!is_subsequence(whole, fed)) __builtin_trap();
  return 0;
}
