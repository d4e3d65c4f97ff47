#pragma once
// The pairing offer a window shows as a link and a QR code, and a device reads: its JSON form,
// with the keys sorted and the absent optional parts left out.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/records/network_records.h"

namespace pellora::state {

struct PairingOfferOverlay {
  std::string endpoint_id;
  OverlayRelays relays;
  bool operator==(const PairingOfferOverlay&) const = default;
};

struct PairingOffer {
  std::uint8_t version = 1;
  std::string host_id;
  std::string host_name;
  std::string endpoint;                        // "ws://" LAN address ":" port
  std::optional<std::string> local_endpoint;   // left out when absent
  std::optional<PairingOfferOverlay> overlay;  // left out when absent
  std::string pairing_token;
  std::string expires_at;  // RFC 3339 UTC
  std::string host_key;
  bool operator==(const PairingOffer&) const = default;
};

// {"endpoint", "expiresAt", "hostId", "hostKey", "hostName", "localEndpoint"?, "overlay"?,
// "pairingToken", "version"}; the overlay is {"endpointId", "relays"}.
nlohmann::json to_json_value(const PairingOffer& offer);

}  // namespace pellora::state
