/*
 * Builds the client's SSH identity from a key file or from one JSON line on a descriptor.
 * read_client_identity picks the source; the JSON path hands its two texts to client_identity,
 * which imports the key and, if a certificate is given, attaches it to a second copy. Without a
 * certificate the certified handle stays null. Failures come back as error texts.
 */
#include "gantrel/client_identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "gantrel/certificate.h"
#include "gantrel/host_key.h"

namespace pellora::gantrel {
namespace {

constexpr std::size_t kIdentityLineLimit = 65536;

std::string trimmed(const std::string& s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Writing through a volatile pointer keeps the compiler from dropping the zeroing as useless just
// before the string is cleared.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

Expected<ClientIdentity> client_identity(const std::string& private_key_text, const std::string& certificate_text) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(private_key_text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return unexpected("client identity is unreadable: no unencrypted private key could be parsed");
  }
  ClientIdentity identity{SshKey(key), nullptr};
  std::string cert_line = trimmed(certificate_text);
  if (cert_line.empty()) return identity;
  auto blank = cert_line.find(' ');
  // The line is "type base64 comment": the type ends at the first space, the Base64 at the next,
  // and the comment is ignored. A line with only a type leaves the Base64 empty and is refused
  // below.
  std::string type = cert_line.substr(0, blank);
  std::string rest = blank == std::string::npos ? std::string() : trimmed(cert_line.substr(blank + 1));
  std::string b64 = rest.substr(0, rest.find(' '));
  ssh_key cert = nullptr;
  enum ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  bool is_cert = kind == SSH_KEYTYPE_ED25519_CERT01 || kind == SSH_KEYTYPE_RSA_CERT01 ||
                 kind == SSH_KEYTYPE_ECDSA_P256_CERT01 || kind == SSH_KEYTYPE_ECDSA_P384_CERT01 ||
                 kind == SSH_KEYTYPE_ECDSA_P521_CERT01;
  if (!is_cert || b64.empty() || ssh_pki_import_cert_base64(b64.c_str(), kind, &cert) != SSH_OK || cert == nullptr) {
    return unexpected("client certificate is unreadable");
  }
  SshKey cert_key(cert);
  ssh_key copy = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(identity.key.get(), &copy) != SSH_OK) {
    return unexpected("client identity is unreadable: the key has no public half");
  }
  SshKey pub(copy);
  // An Ed25519 certificate must certify this very key.
  if (auto parsed = parse_certificate(public_key_blob(cert_key.get()))) {
    if (parsed->key_blob != public_key_blob(pub.get())) return unexpected("ssh: certificate does not match the private key");
  }
  // A private key that carries the certificate: libssh refuses a certificate for another key.
  ssh_key certified = nullptr;
  // The key is imported a second time because attaching the certificate changes the key it is
  // given; identity.key has to stay plain.
  if (ssh_pki_import_privkey_base64(private_key_text.c_str(), nullptr, nullptr, nullptr, &certified) != SSH_OK) {
    return unexpected("client identity is unreadable: no unencrypted private key could be parsed");
  }
  SshKey certified_key(certified);
  if (ssh_pki_copy_cert_to_privkey(cert_key.get(), certified_key.get()) != SSH_OK) {
    return unexpected("ssh: certificate does not match the private key");
  }
  identity.certified = std::move(certified_key);
  return identity;
}

Expected<ClientIdentity> read_client_identity(bool from_stdin, const std::string& identity_path, int fd) {
  if (!from_stdin) {
    auto key = load_or_create_key(identity_path);
    if (!key) return unexpected(key.error());
    return ClientIdentity{std::move(*key), nullptr};
  }
  std::string line;
  for (;;) {
    // Tested before each read, so a line feed must come while fewer than 65,536 bytes are held.
    if (line.size() >= kIdentityLineLimit) {
      wipe(line);
      return unexpected("client identity is too long");
    }
    char c;
    // Reading single bytes leaves whatever follows the line feed unread in the descriptor.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Input that ends before a line feed is an error, even when some bytes have arrived.
    if (n == 0) {
      wipe(line);
      return unexpected("client identity: EOF");
    }
    if (n < 0) {
      // errno is saved first because later calls may change it.
      int err = errno;
      wipe(line);
      return unexpected(std::string("client identity: ") + std::strerror(err));
    }
    if (c == '\n') break;
    line += c;
  }
  // With exceptions turned off, malformed text gives a discarded value, which the test below
  // catches.
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
  wipe(line);
  if (doc.is_discarded() || !doc.is_object()) return unexpected("client identity is not JSON");
  std::string private_key, certificate;
  // A missing member leaves its text empty; for the certificate that means none was given.
  if (auto it = doc.find("privateKey"); it != doc.end()) {
    if (!it->is_string()) return unexpected("client identity is not JSON");
    private_key = it->get<std::string>();
  }
  if (auto it = doc.find("certificate"); it != doc.end()) {
    if (!it->is_string()) return unexpected("client identity is not JSON");
    certificate = it->get<std::string>();
  }
  auto identity = client_identity(private_key, certificate);
  wipe(private_key);
  return identity;
}

}  // namespace pellora::gantrel
