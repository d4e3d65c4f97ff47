#pragma once
// What the two handshake messages carry inside their encryption: the initiator's ALPN and its
// Ed25519 key (message 1), then acceptance with the direct addresses or a refusal (message 2).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "overlay/node_keys.h"

namespace pellora::overlay {

inline constexpr std::uint8_t kPayloadVersion = 1;

struct HelloPayload {
  std::string alpn;
  Key32 ed25519_key{};
};

struct AnswerPayload {
  bool accepted = false;
  std::vector<boost::asio::ip::tcp::endpoint> addresses;  // accepted: where to dial directly
  std::string reason;                                      // refused: why
};

std::vector<std::uint8_t> encode_hello(const HelloPayload& hello);
std::optional<HelloPayload> decode_hello(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_answer(const AnswerPayload& answer);
std::optional<AnswerPayload> decode_answer(std::span<const std::uint8_t> bytes);

}  // namespace pellora::overlay
