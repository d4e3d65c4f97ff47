/*
 * Turns a device's authorized-key line into a normalised key and its fingerprint, or one fixed
 * message for every rejection. Parsing runs from the outside in: the text is trimmed and split at
 * blanks, the base64 field is decoded, and the decoded blob is read as length-prefixed strings
 * that must name the key type again and hold a 32-byte key. The fingerprint is hashed from that
 * blob, so a comment on the line has no effect on it.
 */
#include "host/remote/device_key.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace pellora::remote {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr const char* kNotEd25519 = "The device key is not an ed25519 public key.";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing "=" takes one off: "QQ=="
  // reports 3 bytes and ends as 1.
  if (text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string base64_unpadded(const unsigned char* p, std::size_t n) {
  // Four characters per started group of three, plus the NUL that EVP_EncodeBlock appends; a
  // 32-byte digest gives 44 characters, 43 once the "=" is dropped.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Reads one length-prefixed string of the blob.
bool blob_string(std::string_view& blob, std::string_view& out) {
  if (blob.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                            (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (blob.size() - 4 < len) return false;
  // The result is a view into the caller's buffer, which must outlive it.
  out = blob.substr(4, len);
  blob.remove_prefix(4 + len);
  return true;
}

}  // namespace

Expected<DeviceKey> device_key_parse(std::string_view text) {
  text = trim(text);
  const std::size_t space = text.find_first_of(" \t");
  if (space == std::string_view::npos || text.substr(0, space) != kKeyType) {
    return unexpected(std::string(kNotEd25519));
  }
  std::string_view rest = trim(text.substr(space + 1));
  const std::string_view encoded = rest.substr(0, rest.find_first_of(" \t"));
  auto blob = base64_decode(encoded);
  if (!blob) return unexpected(std::string(kNotEd25519));
  std::string_view reader(*blob);
  std::string_view type;
  std::string_view key;
  // A valid blob is exactly 4 + 11 + 4 + 32 = 51 bytes; the last test rejects bytes left after the
  // key.
  if (!blob_string(reader, type) || type != kKeyType || !blob_string(reader, key) ||
      key.size() != 32 || !reader.empty()) {
    return unexpected(std::string(kNotEd25519));
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), digest);
  DeviceKey out;
  out.public_key = std::string(kKeyType) + " " + std::string(encoded);
  out.fingerprint = "SHA256:" + base64_unpadded(digest, sizeof digest);
  return out;
}

}  // namespace pellora::remote
