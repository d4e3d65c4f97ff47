/*
 * Answers who may log in by asking the watched files for their current content on every call, so a
 * later call can answer differently for the same fingerprint or grant.
 */
#include "gantrel/gate_access.h"

namespace pellora::gantrel {

// The lambdas keep a reference to clock, so it must outlive this object.
GateAccess::GateAccess(const std::string& state_dir, GateClock& clock)
    : clock_(clock),
      keys_(state_dir + "/authorized_keys", parse_authorized_keys, [&clock] { return clock.now_ms(); }),
      user_keys_(state_dir + "/user_authorized_keys", parse_authorized_keys, [&clock] { return clock.now_ms(); }),
      pairing_(state_dir + "/pairing.json", parse_pairing_window, [&clock] { return clock.now_ms(); }) {}

bool GateAccess::authorized(const std::string& fingerprint) {
  if (keys_.current()->keys.count(fingerprint) != 0) return true;
  return user_keys_.current()->keys.count(fingerprint) != 0;
}

bool GateAccess::authority(const std::string& fingerprint) {
  return keys_.current()->authorities.count(fingerprint) != 0;
}

bool GateAccess::pairing_open(const std::string& grant) {
  return admits(*pairing_.current(), grant, clock_.now_ms());
}

Expected<CertLogin> GateAccess::check(const SshCertificate& cert, const std::optional<std::string>& remote_ip) {
  std::int64_t now_ms = clock_.now_ms();
  // Rounds down for negative times too: -1500 ms gives -(2499 / 1000) = -2, where plain division
  // would give -1.
  std::int64_t now_s = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  return check_certificate(cert, [this](const std::string& fp) { return authority(fp); }, now_s, remote_ip);
}

}  // namespace pellora::gantrel
