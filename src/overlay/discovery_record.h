#pragma once
// The discovery record a public node stores on its relays: where it can be reached (its relay URLs
// and direct addresses), stamped with a sequence number and signed by the node's id, so that a
// dialer that knows only the id can check what a relay hands it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "overlay/node_keys.h"

namespace pellora::overlay {

struct DiscoveryRecord {
  Key32 id{};
  std::uint64_t sequence = 0;  // a newer record has a larger one
  std::vector<std::string> relay_urls;
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

// The record's bytes, signed with `key` (whose public key becomes the record's id).
std::vector<std::uint8_t> sign_discovery_record(const NodeKey& key, DiscoveryRecord record);
// The record when the bytes are well formed and signed by the id they name; empty otherwise.
std::optional<DiscoveryRecord> open_discovery_record(std::span<const std::uint8_t> bytes);

}  // namespace pellora::overlay
