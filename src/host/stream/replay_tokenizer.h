#pragma once
// Cuts recorded terminal output into tokens for replay compaction: each token is a contiguous
// byte range with a kind and up to three information bytes. The tokenizer is strict: whatever it
// cannot classify exactly becomes an incomplete or an invalid token. Tokens are small values; no
// call allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellora::stream {

enum class TokenKind : std::uint8_t {
  print = 0,       // one or more printable characters
  control = 1,     // one C0 control byte (b1)
  csi = 2,         // ESC [ params final (b1 marker, b2 intermediate, b3 final)
  escape = 3,      // ESC, an optional intermediate (b1), final (b2)
  string = 4,      // OSC, DCS, SOS, PM or APC up to its terminator
  incomplete = 5,  // cut off by the end of the text
  invalid = 6,
};

struct ReplayToken {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // always start < end
  std::uint8_t kind = 0;
  std::uint8_t b1 = 0;
  std::uint8_t b2 = 0;
  std::uint8_t b3 = 0;

  TokenKind token_kind() const { return static_cast<TokenKind>(kind); }
  friend bool operator==(const ReplayToken&, const ReplayToken&) = default;
};

inline constexpr std::size_t kCsiParamsMax = 32;
// Parameter values saturate here.
inline constexpr std::uint32_t kCsiParamCap = 10000000;

// One to kCsiParamsMax values; stored inline.
struct CsiParams {
  std::array<std::uint32_t, kCsiParamsMax> values{};
  std::size_t count = 0;

  std::uint32_t at(std::size_t i) const { return i < count ? values[i] : 0; }
};

// True when text[pos] is 0xC2 and a byte 0x80..0x9F follows it: a C1 control written in UTF-8.
bool is_c1_at(std::string_view text, std::size_t pos);

// The token that begins at start (< text.size()). A print run stops at the first character
// boundary at or after max(start + 1, limit).
ReplayToken compact_next_token(std::string_view text, std::size_t start, std::size_t limit);

// For a control sequence, its parameter bytes (after the marker, before the intermediate and the
// final); empty for any other kind.
std::string_view csi_param_bytes(std::string_view text, const ReplayToken& token);

// The parameter list, or nothing when a sub-parameter (:) appears or there are more than 32.
std::optional<CsiParams> compact_parse_csi_params(std::string_view bytes);

}  // namespace pellora::stream
