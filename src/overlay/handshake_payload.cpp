/*
 * Packs and unpacks the two handshake payloads as byte strings that start with a version and carry
 * explicit lengths. The encoders cut oversized fields down to their limits, and the decoders check
 * sizes before reading and return nothing unless the input is used up exactly. No state is shared,
 * so a layout change has to be made in an encoder and its decoder together.
 */
#include "overlay/handshake_payload.h"

#include <cstring>

namespace pellora::overlay {

namespace {
constexpr std::uint8_t kAccept = 0;
constexpr std::uint8_t kRefuse = 1;
// Used in both directions: the encoder drops addresses past the sixteenth, and the decoder rejects
// a larger count instead of cutting it.
constexpr std::size_t kMaxAddresses = 16;
}  // namespace

std::vector<std::uint8_t> encode_hello(const HelloPayload& hello) {
  std::vector<std::uint8_t> out;
  out.push_back(kPayloadVersion);
  // The length has a single byte, so a longer name is cut at 255 without an error. A three-letter
  // ALPN gives 1 + 1 + 3 + 32 = 37 bytes in all.
  auto n = std::min<std::size_t>(hello.alpn.size(), 255);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), hello.alpn.begin(), hello.alpn.begin() + static_cast<long>(n));
  out.insert(out.end(), hello.ed25519_key.begin(), hello.ed25519_key.end());
  return out;
}

std::optional<HelloPayload> decode_hello(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[0] != kPayloadVersion) return std::nullopt;
  std::size_t n = b[1];
  if (b.size() != 2 + n + 32) return std::nullopt;
  HelloPayload hello;
  hello.alpn.assign(reinterpret_cast<const char*>(b.data() + 2), n);
  std::memcpy(hello.ed25519_key.data(), b.data() + 2 + n, 32);
  return hello;
}

std::vector<std::uint8_t> encode_answer(const AnswerPayload& answer) {
  std::vector<std::uint8_t> out;
  out.push_back(kPayloadVersion);
  if (!answer.accepted) {
    out.push_back(kRefuse);
    auto n = std::min<std::size_t>(answer.reason.size(), 1024);
    // High byte first: a reason of 300 bytes is written as 1, 44, which decode_answer joins again
    // as 1 * 256 + 44.
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), answer.reason.begin(), answer.reason.begin() + static_cast<long>(n));
    return out;
  }
  out.push_back(kAccept);
  auto count = std::min(answer.addresses.size(), kMaxAddresses);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& ep = answer.addresses[i];
    if (ep.address().is_v4()) {
      out.push_back(4);
      auto a = ep.address().to_v4().to_bytes();
      out.insert(out.end(), a.begin(), a.end());
    } else {
      out.push_back(6);
      auto a = ep.address().to_v6().to_bytes();
      out.insert(out.end(), a.begin(), a.end());
    }
    out.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(ep.port()));
  }
  return out;
}

std::optional<AnswerPayload> decode_answer(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[0] != kPayloadVersion) return std::nullopt;
  AnswerPayload answer;
  std::size_t at = 2;
  if (b[1] == kRefuse) {
    if (b.size() < 4) return std::nullopt;
    std::size_t n = (std::size_t(b[2]) << 8) | b[3];
    if (b.size() != 4 + n) return std::nullopt;
    answer.reason.assign(reinterpret_cast<const char*>(b.data() + 4), n);
    return answer;
  }
  if (b[1] != kAccept || b.size() < 3) return std::nullopt;
  answer.accepted = true;
  std::size_t count = b[2];
  if (count > kMaxAddresses) return std::nullopt;
  at = 3;
  for (std::size_t i = 0; i < count; ++i) {
    if (at >= b.size()) return std::nullopt;
    std::uint8_t family = b[at++];
    // An unknown family gets length 0 and fails the whole payload, because without its size the
    // next entry can't be found. The + 2 in the check covers the port that follows the address.
    std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (len == 0 || b.size() < at + len + 2) return std::nullopt;
    boost::asio::ip::address addr;
    if (family == 4) {
      boost::asio::ip::address_v4::bytes_type a;
      std::memcpy(a.data(), b.data() + at, 4);
      addr = boost::asio::ip::address_v4(a);
    } else {
      boost::asio::ip::address_v6::bytes_type a;
      std::memcpy(a.data(), b.data() + at, 16);
      addr = boost::asio::ip::address_v6(a);
    }
    at += len;
    std::uint16_t port = static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
    at += 2;
    answer.addresses.emplace_back(addr, port);
  }
  if (at != b.size()) return std::nullopt;
  return answer;
}

}  // namespace pellora::overlay
