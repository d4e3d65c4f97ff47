// Fuzzes the notice scan as the pump runs it: the input is cut into chunks (one input byte gives a
// chunk's length and how often it comes in a row, so that long sequences reach the carry bound),
// each scanned in turn. Checks: nothing crashes, the carried sequence never passes its bound (a
// clipboard write's larger one only for OSC 52) and starts with ESC, the terminator search never
// resumes past the carry, the multi-part set stays bounded, and notices are never empty; and for a
// run no longer than the carry bound (so nothing is dropped) the notices, clipboard writes and
// what is carried do not depend on where the chunks were cut.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/road/terminal_notices.h"

namespace {

using namespace pellora::stream;

// How often a chunk comes in a row, by the top two bits of its length byte.
constexpr std::size_t kRepeats[4] = {1, 2, 64, 1024};

void check_bounds(const TerminalNoticeScanner& sc) {
  const bool clip = sc.pending.rfind("\x1b]52;", 0) == 0;
  if (sc.pending.size() > 2 + (clip ? kNoticeClipboardCarryMax : kNoticeCarryMax)) __builtin_trap();
  if (!sc.pending.empty() && sc.pending[0] != '\x1b') __builtin_trap();
  if (sc.pending_scanned > sc.pending.size()) __builtin_trap();
  if (sc.chunks.size() > kNoticePartsMax) __builtin_trap();
}

struct Found {
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> clipboard;
  void take(std::vector<pellora::host::TerminalNotice> found, TerminalNoticeScanner& sc) {
    for (auto& n : found) {
      if (n.body.empty()) __builtin_trap();
      notices.emplace_back(std::move(n.title), std::move(n.body));
    }
    for (auto& c : sc.clipboard) clipboard.push_back(std::move(c));
    sc.clipboard.clear();
  }
  bool operator==(const Found&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TerminalNoticeScanner chunked;
  Found chunked_found;
  std::string text;  // the chunks in order, while short enough to compare
  std::size_t at = 0;
  while (at < input.size()) {
    const auto head = static_cast<unsigned char>(input[at]);
    const std::string_view chunk = input.substr(at, 1 + head % 64);
    at += chunk.size();
    for (std::size_t n = kRepeats[head / 64]; n > 0; --n) {
      if (text.size() <= kNoticeCarryMax) text.append(chunk);
      chunked_found.take(terminal_notices_scan(chunked, chunk), chunked);
      check_bounds(chunked);
    }
  }

  if (text.size() > kNoticeCarryMax) return 0;
  TerminalNoticeScanner whole;
  Found whole_found;
  whole_found.take(terminal_notices_scan(whole, text), whole);
  check_bounds(whole);
  if (!(whole_found == chunked_found)) __builtin_trap();
  if (whole.pending != chunked.pending || whole.chunks != chunked.chunks) __builtin_trap();
  return 0;
}
