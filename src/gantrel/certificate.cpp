/*
 * Reads an OpenSSH Ed25519 user certificate from its wire form and decides whether it admits a
 * login. parse_certificate only checks the structure and copies the fields out, among them the
 * exact bytes that were signed; check_certificate then applies the policy to that result. A parsed
 * certificate therefore proves nothing until check_certificate has also verified its signature.
 * The authority is known by the fingerprint of the signing key, and address_in_list serves the
 * source-address option.
 */
#include "gantrel/certificate.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstring>

#include <fmt/format.h>

#include "gantrel/fingerprint.h"
#include "gantrel/ssh_wire.h"

namespace pellora::gantrel {
namespace {

constexpr std::string_view kCertType = "ssh-ed25519-cert-v01@openssh.com";

// Puts text into an error message in printable ASCII: quotes and backslashes get a backslash, and
// other bytes outside 0x20 to 0x7e become hex, so a line feed shows as \x0a.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(public_key.data()),
                                               public_key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing, and the whole message is passed in
  // one call. Both free functions accept null, so a failed context needs no separate path.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The key and the signature are each a type name followed by raw bytes, 32 for the key and 64 for
// the signature. Either one with another type, another size or bytes left over fails before any
// cryptography is done.
bool signature_verifies(const SshCertificate& cert) {
  SshWireReader key(cert.signature_key);
  auto key_type = key.string();
  auto pk = key.string();
  if (!key_type || *key_type != "ssh-ed25519" || !pk || pk->size() != 32 || !key.empty()) return false;
  SshWireReader sig(cert.signature);
  auto sig_type = sig.string();
  auto raw = sig.string();
  if (!sig_type || *sig_type != "ssh-ed25519" || !raw || raw->size() != 64 || !sig.empty()) return false;
  return ed25519_verify(*pk, cert.signed_part, *raw);
}

}  // namespace

std::optional<SshCertificate> parse_certificate(std::string_view blob) {
  SshWireReader r(blob);
  auto type = r.string();
  if (!type || *type != kCertType) return std::nullopt;
  SshCertificate cert;
  auto nonce = r.string();
  auto pk = r.string();
  if (!nonce || !pk || pk->size() != 32) return std::nullopt;
  cert.key_blob.clear();
  // Rebuilds the plain key's encoding, since the certificate holds only the raw 32 bytes. Each
  // part gets a four-byte big-endian length: 4 + 11 for the name and 4 + 32 for the key make 51
  // bytes. The client compares this with the encoding of its own public key, so the form must
  // match byte for byte.
  for (std::string_view part : {std::string_view("ssh-ed25519"), *pk}) {
    std::uint32_t n = static_cast<std::uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) cert.key_blob += static_cast<char>((n >> shift) & 0xff);
    cert.key_blob.append(part);
  }
  // The order of these reads is the wire order and must not change. Their results are tested
  // together before one of them is used.
  auto serial = r.u64();
  auto cert_type = r.u32();
  auto key_id = r.string();
  auto principals = r.string();
  auto after = r.u64();
  auto before = r.u64();
  auto critical = r.string();
  auto extensions = r.string();
  auto reserved = r.string();
  auto signature_key = r.string();
  if (!serial || !cert_type || !key_id || !principals || !after || !before || !critical || !extensions ||
      !reserved || !signature_key) {
    return std::nullopt;
  }
  // Must be taken here, after the signing key and before the signature, because the signature
  // covers just the bytes read so far.
  cert.signed_part = std::string(r.consumed_from(blob));
  auto signature = r.string();
  if (!signature || !r.empty()) return std::nullopt;
  cert.serial = *serial;
  cert.type = *cert_type;
  cert.key_id = std::string(*key_id);
  SshWireReader names(*principals);
  while (!names.empty()) {
    auto name = names.string();
    if (!name) return std::nullopt;
    cert.principals.emplace_back(*name);
  }
  SshWireReader options(*critical);
  while (!options.empty()) {
    auto name = options.string();
    auto data = options.string();
    if (!name || !data) return std::nullopt;
    std::string inner;
    // Option data is itself a length-prefixed string inside the outer one. Empty data is kept as
    // an empty value; otherwise the inner string must fill the data exactly.
    if (!data->empty()) {
      SshWireReader d(*data);
      auto value = d.string();
      if (!value || !d.empty()) return std::nullopt;
      inner = std::string(*value);
    }
    cert.critical_options.emplace_back(std::string(*name), inner);
  }
  cert.valid_after = *after;
  cert.valid_before = *before;
  cert.signature_key = std::string(*signature_key);
  cert.signature = std::string(*signature);
  return cert;
}

bool address_in_list(const std::string& ip, std::string_view list) {
  unsigned char addr[16];
  int family = AF_INET;
  std::size_t addr_len = 4;
  if (inet_pton(AF_INET, ip.c_str(), addr) != 1) {
    if (inet_pton(AF_INET6, ip.c_str(), addr) != 1) return false;
    family = AF_INET6;
    addr_len = 16;
  }
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string entry(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    std::string host = entry;
    int bits = -1;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      host = entry.substr(0, slash);
      std::string len = entry.substr(slash + 1);
      // An entry with a malformed length, host or prefix size is skipped, and the entries after it
      // still count.
      if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) continue;
      bits = std::stoi(len);
    }
    unsigned char net[16];
    int net_family = AF_INET;
    std::size_t net_len = 4;
    if (inet_pton(AF_INET, host.c_str(), net) != 1) {
      if (inet_pton(AF_INET6, host.c_str(), net) != 1) continue;
      net_family = AF_INET6;
      net_len = 16;
    }
    if (net_family != family) continue;
    // An address without a slash must match in full: 32 bits for IPv4, 128 for IPv6.
    if (bits < 0) bits = static_cast<int>(net_len * 8);
    if (bits > static_cast<int>(net_len * 8)) continue;
    bool match = true;
    for (int b = 0; b < bits && match; ++b) {
      int byte = b / 8, shift = 7 - b % 8;
      match = ((addr[byte] >> shift) & 1) == ((net[byte] >> shift) & 1);
    }
    (void)addr_len;
    if (match) return true;
  }
  return false;
}

Expected<CertLogin> check_certificate(const SshCertificate& cert, const std::function<bool(const std::string&)>& is_authority,
                                      std::int64_t now_seconds, const std::optional<std::string>& remote_ip) {
  const std::string authority = fingerprint(cert.signature_key);
  // All of these causes share one message, so the caller cannot tell an unknown authority from a
  // wrong principal count.
  if (cert.type != 1 || cert.principals.size() != 1 || cert.principals[0].empty() ||
      cert.principals[0].size() > 128 || !is_authority(authority)) {
    return unexpected("certificate refused");
  }
  for (const auto& [name, value] : cert.critical_options) {
    // A critical option that is not understood must refuse the certificate, not be passed over.
    if (name != "source-address") return unexpected(fmt::format("ssh: unsupported critical option {} in certificate", quoted(name)));
    if (!remote_ip) return unexpected("ssh: the certificate's source addresses cannot be checked over the overlay");
    if (!address_in_list(*remote_ip, value)) {
      return unexpected(fmt::format("ssh: source address {} is not allowed by the certificate", quoted(*remote_ip)));
    }
  }
  // The start is inclusive and the end exclusive: with 100 and 200, the times 100 to 199 pass and
  // 200 is expired. Values too large for a signed 64-bit number turn negative and are refused,
  // except the largest end value, which means no expiry.
  auto after = static_cast<std::int64_t>(cert.valid_after);
  if (after < 0 || after > now_seconds) return unexpected("ssh: cert is not yet valid");
  if (cert.valid_before != UINT64_MAX) {
    auto before = static_cast<std::int64_t>(cert.valid_before);
    if (before < 0 || before <= now_seconds) return unexpected("ssh: cert has expired");
  }
  if (!signature_verifies(cert)) return unexpected("ssh: certificate signature does not verify");
  return CertLogin{cert.principals[0], cert.key_id, authority};
}

}  // namespace pellora::gantrel
