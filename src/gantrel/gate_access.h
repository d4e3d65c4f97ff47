#pragma once
// Who may log in and stay logged in: authorized_keys, user_authorized_keys and pairing.json in the
// state folder, each read again when it changes.

#include <optional>
#include <string>
#include <vector>

#include "gantrel/authorized_keys.h"
#include "gantrel/certificate.h"
#include "gantrel/gate_clock.h"
#include "gantrel/pairing_window.h"
#include "gantrel/watched_file.h"

namespace pellora::gantrel {

class GateAccess {
 public:
  GateAccess(const std::string& state_dir, GateClock& clock);

  // The fingerprint is a plain key of authorized_keys or of user_authorized_keys.
  bool authorized(const std::string& fingerprint);
  // The fingerprint is a cert-authority of authorized_keys (never of user_authorized_keys).
  bool authority(const std::string& fingerprint);
  // The grant is open now.
  bool pairing_open(const std::string& grant);
  // `remote_ip` is empty for a login through the overlay (see check_certificate).
  Expected<CertLogin> check(const SshCertificate& cert, const std::optional<std::string>& remote_ip);

  WatchedFile<AuthorizedFile>& keys_file() { return keys_; }
  WatchedFile<AuthorizedFile>& user_keys_file() { return user_keys_; }
  WatchedFile<std::vector<PairingGrant>>& pairing_file() { return pairing_; }

 private:
  GateClock& clock_;
  WatchedFile<AuthorizedFile> keys_;
  WatchedFile<AuthorizedFile> user_keys_;
  WatchedFile<std::vector<PairingGrant>> pairing_;
};

}  // namespace pellora::gantrel
