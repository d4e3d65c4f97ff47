/*
 * Turns the text of the pairing file into grants and decides whether a presented grant is open.
 * Parsing never fails outright: what does not fit is left out, so a broken file admits nobody. The
 * caller parses first and hands the list to admits with its own clock reading.
 */
#include "gantrel/pairing_window.h"

#include <nlohmann/json.hpp>

#include "gantrel/fingerprint.h"

namespace pellora::gantrel {

std::vector<PairingGrant> parse_pairing_window(std::string_view bytes) {
  std::vector<PairingGrant> out;
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto grants = doc.find("grants");
  if (grants == doc.end() || !grants->is_array()) return out;
  for (const auto& entry : *grants) {
    if (!entry.is_object()) continue;
    auto hash = entry.find("hash");
    auto expires = entry.find("expiresAtMs");
    if (hash == entry.end() || !hash->is_string()) continue;
    if (expires == entry.end() || !expires->is_number_integer()) continue;
    std::int64_t ms;
    if (expires->is_number_unsigned()) {
      auto u = expires->get<std::uint64_t>();
      // An unsigned value of 2^63 or more is held at INT64_MAX; a plain cast would turn it
      // negative, which reads as long expired.
      ms = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    } else {
      ms = expires->get<std::int64_t>();
    }
    out.push_back({hash->get<std::string>(), ms});
  }
  return out;
}

bool admits(const std::vector<PairingGrant>& grants, std::string_view grant, std::int64_t now_ms) {
  if (grant.size() < kGrantMinLength) return false;
  const std::string digest = sha256_hex(grant);
  bool admitted = false;
  for (const auto& entry : grants) {
    if (entry.hash.size() != digest.size()) continue;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < digest.size(); ++i) {
      char c = entry.hash[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      diff |= static_cast<unsigned char>(c ^ digest[i]);
    }
    bool match = diff == 0;
    // The plain | keeps the loop going after a match. With a hash listed twice, one unexpired
    // entry is enough.
    admitted = admitted | (match && now_ms < entry.expires_at_ms);
  }
  return admitted;
}

}  // namespace pellora::gantrel
