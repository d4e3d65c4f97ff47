#include "common/utf8_lossy.h"

#include <cstring>

namespace pellora::stream {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool all_ascii16(const std::uint8_t* p) {
  std::uint64_t w[2];
  std::memcpy(w, p, sizeof w);
  return ((w[0] | w[1]) & 0x8080808080808080ull) == 0;
}

// Length of the well-formed sequence at data[i] (1 for ASCII), or, as a negative number, the
// length of the ill-formed subpart there that one U+FFFD replaces.
inline std::ptrdiff_t sequence_at(const std::uint8_t* data, std::size_t n, std::size_t i) {
  const std::uint8_t lead = data[i];
  if (lead < 0x80) return 1;
  std::size_t need = 0;  // continuation bytes after the lead
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;  // the allowed range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;  // a continuation byte, C0, C1 or F5..FF
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return -static_cast<std::ptrdiff_t>(k);
    const std::uint8_t b = data[i + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -static_cast<std::ptrdiff_t>(k);
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

// Decodes data[0, n), appending to out when it is given, and tells whether anything was
// ill-formed. Without out it only checks, and stops at the first ill-formed byte.
bool decode(std::string* out, const std::uint8_t* data, std::size_t n) {
  std::size_t clean = 0;  // start of the well-formed run not yet copied to out
  std::size_t i = 0;
  bool replaced = false;
  while (i < n) {
    while (i + 16 <= n && all_ascii16(data + i)) i += 16;
    while (i < n && data[i] < 0x80) ++i;
    if (i == n) break;
    const std::ptrdiff_t len = sequence_at(data, n, i);
    if (len > 0) {
      i += static_cast<std::size_t>(len);
      continue;
    }
    if (out == nullptr) return true;
    out->append(reinterpret_cast<const char*>(data + clean), i - clean);
    *out += kReplacement;
    i += static_cast<std::size_t>(-len);
    clean = i;
    replaced = true;
  }
  if (out != nullptr) out->append(reinterpret_cast<const char*>(data + clean), n - clean);
  return replaced;
}

}  // namespace

void utf8_decode_lossy_append(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + bytes.size());
  decode(&out, bytes.data(), bytes.size());
}

std::string utf8_decode_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  utf8_decode_lossy_append(out, bytes);
  return out;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  return utf8_decode_lossy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string_view utf8_decode_lossy_view(std::span<const std::uint8_t> bytes, std::string& scratch) {
  if (!decode(nullptr, bytes.data(), bytes.size())) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  scratch.clear();
  utf8_decode_lossy_append(scratch, bytes);
  return scratch;
}

}  // namespace pellora::stream
