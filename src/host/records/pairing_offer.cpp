/*
 * Builds the JSON form of a pairing offer as plain nlohmann::json, which sorts object keys, so the
 * order of the assignments does not show in the output.
 */
#include "host/records/pairing_offer.h"

namespace pellora::state {

nlohmann::json to_json_value(const PairingOffer& offer) {
  nlohmann::json o = nlohmann::json::object();
  o["version"] = offer.version;
  o["hostId"] = offer.host_id;
  o["hostName"] = offer.host_name;
  o["endpoint"] = offer.endpoint;
  if (offer.local_endpoint) o["localEndpoint"] = *offer.local_endpoint;
  if (offer.overlay) {
    // The relays come as ordered_json; converting them sorts their keys too.
    o["overlay"] = nlohmann::json{{"endpointId", offer.overlay->endpoint_id},
                                  {"relays", nlohmann::json(to_ordered_json(offer.overlay->relays))}};
  }
  o["pairingToken"] = offer.pairing_token;
  o["expiresAt"] = offer.expires_at;
  o["hostKey"] = offer.host_key;
  return o;
}

}  // namespace pellora::state
