/*
 * Each successful read shortens rest_ from the front; strings are views into the caller's bytes,
 * which must outlive them.
 */
#include "gantrel/ssh_wire.h"

namespace pellora::gantrel {

std::optional<std::uint32_t> SshWireReader::u32() {
  if (rest_.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
  rest_.remove_prefix(4);
  return v;
}

std::optional<std::uint64_t> SshWireReader::u64() {
  if (rest_.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
  rest_.remove_prefix(8);
  return v;
}

std::optional<std::string_view> SshWireReader::string() {
  auto len = u32();
  // The length counts only what follows it. When it is too large, its four bytes are already
  // consumed.
  if (!len || *len > rest_.size()) return std::nullopt;
  std::string_view s = rest_.substr(0, *len);
  rest_.remove_prefix(*len);
  return s;
}

}  // namespace pellora::gantrel
