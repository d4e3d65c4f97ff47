#pragma once
// The client's identity: its private key and, optionally, an account certificate for that key.

#include <optional>
#include <string>

#include "gantrel/ssh_key_handle.h"
#include "platform/expected.h"

namespace pellora::gantrel {

struct ClientIdentity {
  SshKey key;
  // The private key with the certificate attached, when a certificate was given.
  SshKey certified;
};

// From the private-key text (any unencrypted form libssh reads) and a certificate line (blank: none).
Expected<ClientIdentity> client_identity(const std::string& private_key_text, const std::string& certificate_text);

// With `from_stdin`: one JSON line {"privateKey","certificate"} read from fd `fd` a byte at a time
// (at most 65,535 bytes before the line feed). Without: the key file at `identity_path`, made when
// missing.
Expected<ClientIdentity> read_client_identity(bool from_stdin, const std::string& identity_path, int fd = 0);

}  // namespace pellora::gantrel
