/*
 * Cuts terminal output into tokens, one per call: compact_next_token judges the byte at start and
 * either answers with a one-byte token or hands over to the readers for escape sequences and
 * printable runs. Nothing is remembered between calls, and a token ends past its start, so a
 * caller that goes on at token.end makes progress. The information bytes of a csi token later tell
 * csi_param_bytes where the parameters lie, and compact_parse_csi_params turns those bytes into
 * numbers.
 */
#include "host/stream/replay_tokenizer.h"

#include <algorithm>

namespace pellora::stream {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kDel = 0x7F;

// The cast matters because char may be signed: without it bytes from 0x80 up would compare as
// negative. The position is not checked, so callers test it against the size first.
std::uint8_t byte_at(std::string_view text, std::size_t pos) {
  return static_cast<std::uint8_t>(text[pos]);
}

ReplayToken make(std::size_t start, std::size_t end, TokenKind kind, std::uint8_t b1 = 0,
                 std::uint8_t b2 = 0, std::uint8_t b3 = 0) {
  return {start, end, static_cast<std::uint8_t>(kind), b1, b2, b3};
}

// OSC (ESC ]) may end with BEL; DCS, SOS, PM and APC may not.
ReplayToken string_sequence_end(std::string_view text, std::size_t start, bool osc) {
  for (std::size_t p = start + 2; p < text.size(); ++p) {
    const std::uint8_t c = byte_at(text, p);
    if (c == kEsc) return make(start, p, TokenKind::string);
    if (osc && c == kBel) return make(start, p + 1, TokenKind::string);
    if (c == kCan || c == kSub) return make(start, p, TokenKind::invalid);
    if (is_c1_at(text, p)) return make(start, p, TokenKind::invalid);
  }
  return make(start, text.size(), TokenKind::incomplete);
}

ReplayToken control_sequence(std::string_view text, std::size_t start) {
  std::size_t p = start + 2;
  std::uint8_t marker = 0;
  // A marker counts only directly after ESC [. Later in the sequence the same byte matches no
  // branch of the loop and makes the token invalid.
  if (p < text.size() && byte_at(text, p) >= 0x3C && byte_at(text, p) <= 0x3F) {
    marker = byte_at(text, p);
    ++p;
  }
  if (p >= text.size()) return make(start, text.size(), TokenKind::incomplete);
  std::uint8_t intermediate = 0;
  while (true) {
    const std::uint8_t c = byte_at(text, p);
    if (c >= 0x30 && c <= 0x3B) {
      // Parameters must come before the intermediate, and there may be just one intermediate. The
      // token ends before the offending byte, which then starts the next token.
      if (intermediate != 0) return make(start, p, TokenKind::invalid);
    } else if (c >= 0x20 && c <= 0x2F) {
      if (intermediate != 0) return make(start, p, TokenKind::invalid);
      intermediate = c;
    } else if (c >= 0x40 && c <= 0x7E) {
      return make(start, p + 1, TokenKind::csi, marker, intermediate, c);
    } else {
      return make(start, p, TokenKind::invalid);
    }
    ++p;
    if (p >= text.size()) return make(start, text.size(), TokenKind::incomplete);
  }
}

ReplayToken escape_token(std::string_view text, std::size_t start) {
  if (start + 1 >= text.size()) return make(start, text.size(), TokenKind::incomplete);
  const std::uint8_t n = byte_at(text, start + 1);
  switch (n) {
    case 0x50: case 0x58: case 0x5E: case 0x5F:
      return string_sequence_end(text, start, false);
    case 0x5D:
      return string_sequence_end(text, start, true);
    case 0x5B:
      return control_sequence(text, start);
    default:
      break;
  }
  if (n >= 0x20 && n <= 0x2F) {
    if (start + 2 >= text.size()) return make(start, text.size(), TokenKind::incomplete);
    const std::uint8_t f = byte_at(text, start + 2);
    // ESC ( B becomes one token of three bytes with b1 0x28 and b2 0x42.
    if (f >= 0x30 && f <= 0x7E) return make(start, start + 3, TokenKind::escape, n, f);
    return make(start, start + 2, TokenKind::invalid);
  }
  if (n >= 0x30 && n <= 0x7E) return make(start, start + 2, TokenKind::escape, 0, n);
  return make(start, start + 1, TokenKind::invalid);
}

ReplayToken print_run(std::string_view text, std::size_t start, std::size_t limit) {
  const std::size_t stop = std::min(std::max(start + 1, limit), text.size());
  std::size_t p = start;
  while (p < text.size()) {
    const std::uint8_t c = byte_at(text, p);
    if (c < 0x20 || c == kDel || is_c1_at(text, p)) break;
    // The continuation bytes are taken before the stop is tested, so a limit inside a character
    // does not split it: with start 0 and limit 1, a two-byte character still ends at 2.
    ++p;
    while (p < text.size() && (byte_at(text, p) & 0xC0) == 0x80) ++p;
    if (p >= stop) break;
  }
  return make(start, p, TokenKind::print);
}

}  // namespace

bool is_c1_at(std::string_view text, std::size_t pos) {
  return pos + 1 < text.size() && byte_at(text, pos) == 0xC2 && byte_at(text, pos + 1) >= 0x80 &&
         byte_at(text, pos + 1) <= 0x9F;
}

ReplayToken compact_next_token(std::string_view text, std::size_t start, std::size_t limit) {
  const std::uint8_t b = byte_at(text, start);
  // These tests must stay ahead of the one for bytes below 0x20, which would otherwise report CAN,
  // SUB and ESC as plain controls.
  if (b == kCan || b == kSub || b == kDel) return make(start, start + 1, TokenKind::invalid);
  if (b == kEsc) return escape_token(text, start);
  if (is_c1_at(text, start)) return make(start, start + 1, TokenKind::invalid);
  if (b < 0x20) return make(start, start + 1, TokenKind::control, b);
  return print_run(text, start, limit);
}

std::string_view csi_param_bytes(std::string_view text, const ReplayToken& token) {
  if (token.token_kind() != TokenKind::csi) return {};
  // For ESC [ ? 2 5 h at 10..16, from is 13 and to is 15, which leaves "25".
  std::size_t from = static_cast<std::size_t>(token.start) + 2 + (token.b1 != 0 ? 1 : 0);
  std::size_t to = static_cast<std::size_t>(token.end) - 1 - (token.b2 != 0 ? 1 : 0);
  if (to < from) return {};
  return text.substr(from, to - from);
}

std::optional<CsiParams> compact_parse_csi_params(std::string_view bytes) {
  if (bytes.find(':') != std::string_view::npos) return std::nullopt;
  CsiParams params;
  std::uint64_t value = 0;
  std::size_t count = 0;
  auto close_field = [&]() -> bool {
    // Runs at each semicolon and once after the last byte, so empty input gives one value 0 and
    // "5;" gives 5 and 0. A 33rd field fails the whole list.
    if (count >= kCsiParamsMax) return false;
    params.values[count++] = static_cast<std::uint32_t>(value);
    value = 0;
    return true;
  };
  for (const char ch : bytes) {
    if (ch == ';') {
      if (!close_field()) return std::nullopt;
      continue;
    }
    if (ch >= '0' && ch <= '9') {
      // Capping after each digit keeps the product far below the 64-bit limit, however long the
      // digits run.
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(ch - '0'),
                                      kCsiParamCap);
    }
  }
  if (!close_field()) return std::nullopt;
  params.count = count;
  return params;
}

}  // namespace pellora::stream
