/*
 * Holds the Base64, SHA-256 and text forms by which keys are named and compared. fingerprint
 * hashes a key's wire encoding, encodes the digest and drops the padding; normalize_fingerprint
 * brings typed text to that same form, so the two can be compared as plain strings. The Base64
 * functions share one alphabet, in which a character's position is its value.
 */
#include "gantrel/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace pellora::gantrel {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each group of up to three bytes becomes four characters; a 32-byte digest gives 34 / 3 * 4 =
  // 44.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three and "=", so the length
  // stays a multiple of four.
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Expected<std::string> base64_decode(std::string_view text) {
  std::size_t len = text.size();
  std::size_t pad = 0;
  // At most two "=" are taken off; a third stays in the text and is refused as a bad character.
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  // Padding may be left out, but if present it must be complete: "QQ" and "QQ==" pass, "QQ=" does
  // not.
  if ((len + pad) % 4 != 0 && pad != 0) return unexpected("bad base64 padding");
  // One character over a group of four carries only 6 bits, too few for a byte.
  if (len % 4 == 1) return unexpected("bad base64 length");
  std::string out;
  out.reserve(len * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return unexpected("bad base64 character");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte is emitted once 8 bits are waiting. In "QQ==" both characters are 16, so the 12 bits
    // hold 1040, and 1040 >> 4 gives 65, the letter A. Older bits shifted out of acc have already
    // been written.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The unused low bits must be zero, so that one byte string has one spelling: "QR==" would also
  // give A but is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return unexpected("bad base64 trailing bits");
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view bytes) {
  std::string digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// The 32-byte digest encodes to 44 characters with one "=", which leaves 43 after the prefix.
std::string fingerprint(std::string_view key_blob) {
  std::string b64 = base64_encode(sha256(key_blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Expected<std::string> normalize_fingerprint(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The prefix is matched in exactly this letter case; in any other case it stays and the length
  // test fails.
  if (text.size() >= 7 && text.substr(0, 7) == "SHA256:") text.remove_prefix(7);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  bool ok = text.size() == 43;
  for (char c : text) ok = ok && base64_value(c) >= 0;
  if (!ok) {
    std::string quoted = "\"";
    // The rejected text is shown without its outer white space, prefix and padding, and with
    // control characters escaped.
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') quoted += fmt::format("\\{}", static_cast<char>(c));
      else if (c < 0x20 || c == 0x7f) quoted += fmt::format("\\x{:02x}", c);
      else quoted += static_cast<char>(c);
    }
    quoted += '"';
    return unexpected(fmt::format("host key fingerprint {} is malformed", quoted));
  }
  return "SHA256:" + std::string(text);
}

// The algorithm and comment are written as given; only the blob is encoded, so the caller must
// keep line feeds out of both.
std::string authorized_key_line(std::string_view algorithm, std::string_view key_blob, std::string_view comment) {
  std::string line(algorithm);
  line += ' ';
  line += base64_encode(key_blob);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

}  // namespace pellora::gantrel
