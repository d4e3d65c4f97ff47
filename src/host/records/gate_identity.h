#pragma once
// What the gate vouches for on every app connection: the device key's fingerprint and public key,
// the gate listener it came through, whether it logged in with a one-time pairing grant, and the
// account certificate it logged in with, if any. The gate writes it, with its version and the
// per-run secret, as the first line of the connection (`GateHeader`).

#include <cstdint>
#include <optional>
#include <string>

#include "host/records/record_json.h"

namespace pellora::state {

struct GateCertificate {
  std::string device_id;
  std::string authority;
  std::string name;
  bool operator==(const GateCertificate&) const = default;
};

struct GateIdentity {
  std::string key;         // "SHA256:..."
  std::string public_key;  // authorized-key text; empty when the header had none
  std::string via;         // "lan" or "overlay"
  bool pairing = false;
  std::optional<GateCertificate> certificate;
  bool operator==(const GateIdentity&) const = default;
};

struct GateHeader {
  std::uint32_t v = 0;
  std::string secret;
  GateIdentity identity;
};

Status<> read_json(sj::Value v, GateCertificate& out);
// Reads the header object: "v", "secret", "key" and "via" required, "publicKey" (empty),
// "pairing" (false) and "certificate" (absent) optional; other keys skipped.
Status<> read_json(sj::Value v, GateHeader& out);

}  // namespace pellora::state
