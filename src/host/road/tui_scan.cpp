#include "host/road/tui_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace pellora::stream {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr std::uint32_t kBracketedPaste = 2004;
constexpr std::size_t kCountedParams = 4;

// A control sequence after ESC [: its counted parameters, the private flag, the last other marker
// and the final byte; `end` is just past the final byte, or the text's end when it was cut off.
struct ControlSequence {
  std::array<std::uint32_t, kCountedParams> params{};
  std::size_t count = 0;
  bool private_flag = false;
  char marker = 0;
  char final = 0;
  std::size_t end = 0;
  bool complete = false;
};

ControlSequence scan_control(std::string_view text, std::size_t at) {
  ControlSequence seq;
  std::uint64_t value = 0;
  bool in_param = false;
  auto close_param = [&] {
    if (seq.count < kCountedParams) seq.params[seq.count] = static_cast<std::uint32_t>(value);
    ++seq.count;
    value = 0;
    in_param = false;
  };
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= '0' && c <= '9') {
      value = std::min<std::uint64_t>(value * 10 + (c - '0'), std::numeric_limits<std::uint32_t>::max());
      in_param = true;
    } else if (c == ';') {
      close_param();
    } else if (c >= 0x20 && c <= 0x3F) {
      if (c == '?') {
        seq.private_flag = true;
      } else {
        seq.marker = static_cast<char>(c);
      }
    } else {
      if (in_param || seq.count > 0) close_param();
      seq.final = static_cast<char>(c);
      seq.end = at + 1;
      seq.complete = true;
      return seq;
    }
  }
  seq.end = text.size();
  return seq;
}

// Just past the terminator of the operating-system command whose body starts at `at` (BEL, or
// ESC \; an ESC not followed by "\" belongs to the body); the text's end when it has none.
std::size_t skip_osc(std::string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    if (text[at] == kBel) return at + 1;
    if (text[at] == kEsc && at + 1 < text.size() && text[at + 1] == '\\') return at + 2;
  }
  return text.size();
}

}  // namespace

void tui_scan_modes(TuiScanner& scanner, std::string_view text) {
  std::size_t at = text.find(kEsc);
  while (at != std::string_view::npos && at + 1 < text.size()) {
    const char introducer = text[at + 1];
    std::size_t next = at + 2;
    if (introducer == '[') {
      const ControlSequence seq = scan_control(text, at + 2);
      next = seq.end;
      if (seq.complete && seq.private_flag && seq.marker == 0 && (seq.final == 'h' || seq.final == 'l')) {
        for (std::size_t i = 0; i < std::min(seq.count, kCountedParams); ++i) {
          if (seq.params[i] == kBracketedPaste) scanner.bracketed_paste = seq.final == 'h';
        }
      }
    } else if (introducer == ']') {
      next = skip_osc(text, at + 2);
    } else if (introducer == kEsc) {
      next = at + 1;  // a second ESC starts the sequence afresh, as it does in a terminal
    }
    at = text.find(kEsc, next);
  }
}

}  // namespace pellora::stream
