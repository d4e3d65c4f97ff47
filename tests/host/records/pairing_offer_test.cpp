// The pairing offer's JSON: keys sorted, absent parts left out rather than null.
#include <gtest/gtest.h>

#include "host/records/pairing_offer.h"

namespace pellora::state {
namespace {

TEST(PairingOffer, GoldenTexts) {
  // The version is not set here, yet the expected texts hold "version":1, so the record's default
  // is under test too.
  PairingOffer bare;
  bare.host_id = "h1";
  bare.host_name = "desk";
  bare.endpoint = "ws://192.168.1.5:7443";
  bare.pairing_token = "tok";
  bare.expires_at = "2026-01-01T00:05:00Z";
  bare.host_key = "SHA256:abc";
  // Copied from the bare offer, so the two texts differ by just the parts added below.
  PairingOffer full = bare;
  full.local_endpoint = "ws://192.168.1.5:7443";
  full.overlay = PairingOfferOverlay{"e1", OverlayRelays{"custom", {"https://r.example"}, std::nullopt}};
  struct Case {
    PairingOffer offer;
    std::string text;
  };
  // Sorting puts localEndpoint after hostName and overlay before pairingToken. The rule holds
  // inside the overlay as well: its relays have no token, so that key is absent.
  const std::vector<Case> cases = {
      {bare,
       R"({"endpoint":"ws://192.168.1.5:7443","expiresAt":"2026-01-01T00:05:00Z","hostId":"h1","hostKey":"SHA256:abc","hostName":"desk","pairingToken":"tok","version":1})"},
      {full,
       R"({"endpoint":"ws://192.168.1.5:7443","expiresAt":"2026-01-01T00:05:00Z","hostId":"h1","hostKey":"SHA256:abc","hostName":"desk","localEndpoint":"ws://192.168.1.5:7443","overlay":{"endpointId":"e1","relays":{"mode":"custom","urls":["https://r.example"]}},"pairingToken":"tok","version":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_value(c.offer).dump(), c.text);
}

}  // namespace
}  // namespace pellora::state
