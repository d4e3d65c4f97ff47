#pragma once
// OpenSSH user certificates for Ed25519 keys, signed by an Ed25519 authority: the parse and the
// check that admits a device by certificate.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace pellora::gantrel {

struct SshCertificate {
  std::string key_blob;          // the certified key's own wire encoding ("ssh-ed25519", pk)
  std::uint64_t serial = 0;
  std::uint32_t type = 0;        // 1 user, 2 host
  std::string key_id;
  std::vector<std::string> principals;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  std::vector<std::pair<std::string, std::string>> critical_options;  // name, inner data
  std::string signature_key;     // the authority's wire encoding
  std::string signed_part;       // the bytes the signature covers
  std::string signature;         // the signature blob
};

// Parses "ssh-ed25519-cert-v01@openssh.com" blobs; nothing for any other text.
std::optional<SshCertificate> parse_certificate(std::string_view blob);

struct CertLogin {
  std::string device_id;
  std::string name;
  std::string authority;
};

// The certificate check: a user certificate with exactly one principal of 1 to 128 bytes, signed by
// a key that `is_authority` accepts ("certificate refused" otherwise), then the standard checks at
// `now_seconds` from `remote_ip`: critical options, validity, signature. Without a remote address
// (a login through the overlay, which reaches the gate from loopback whatever the device's own
// address) a certificate bound to source addresses is refused.
Expected<CertLogin> check_certificate(const SshCertificate& cert, const std::function<bool(const std::string&)>& is_authority,
                                      std::int64_t now_seconds, const std::optional<std::string>& remote_ip);

// Whether `ip` lies in the comma-separated list of addresses and CIDR ranges (IPv4 and IPv6).
bool address_in_list(const std::string& ip, std::string_view list);

}  // namespace pellora::gantrel
