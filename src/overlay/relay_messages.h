#pragma once
// The messages between a node and a relay, one to a binary WebSocket message. The relay sends a
// random challenge; the node registers its id by signing it together with the relay's host; then
// SEND(dst, tag, record) from one node arrives at the other as RECV(src, tag, record), and a
// destination the relay does not know answers NO_ROUTE(dst, tag). A public node PUBLISHes its signed
// discovery record; LOOKUP(id, tag) is answered with FOUND(id, tag, record).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "overlay/node_keys.h"

namespace pellora::overlay {

enum class RelayType : std::uint8_t {
  challenge = 1,   // 32 random bytes
  registration = 2,  // id, signature
  registered = 3,
  send = 4,        // dst id, tag, record
  recv = 5,        // src id, tag, record
  no_route = 6,    // dst id, tag
  publish = 7,     // the node's signed discovery record
  lookup = 8,      // id, request tag
  found = 9,       // id, request tag, the id's record (empty: none)
};

struct RelayMessage {
  RelayType type = RelayType::challenge;
  Key32 peer{};                 // registration: own id; send: dst; recv: src; no_route: dst;
                                // lookup, found: the id looked up
  std::uint64_t tag = 0;
  std::vector<std::uint8_t> bytes;  // challenge, signature (64), record or discovery record
};

std::vector<std::uint8_t> encode_relay_message(const RelayMessage& m);
std::optional<RelayMessage> decode_relay_message(std::span<const std::uint8_t> bytes);
// What a node signs to register: a fixed label, the relay's host and the challenge.
std::vector<std::uint8_t> registration_text(const std::string& host, std::span<const std::uint8_t> challenge);

}  // namespace pellora::overlay
