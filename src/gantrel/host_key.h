#pragma once
// The gate's host key (and the client's identity file): an Ed25519 key in the OpenSSH private-key
// format, made on first use.

#include <string>
#include <string_view>

#include "gantrel/ssh_key_handle.h"
#include "platform/expected.h"

namespace pellora::gantrel {

// The "openssh-key-v1" PEM text of an unencrypted Ed25519 key: 32-byte seed, 32-byte public key.
// `check` is the random check word that both copies in the private section carry.
std::string openssh_ed25519_private_key(std::string_view seed, std::string_view public_key,
                                        std::string_view comment, std::uint32_t check);

// Reads the key at `path`. A missing file gets a fresh Ed25519 key (comment "pellora"), written
// 0600 to "<path>.tmp", flushed and renamed over the path; its folder is made 0700 when missing.
// A file that does not parse: "ssh key <name> is unreadable: <reason>".
Expected<SshKey> load_or_create_key(const std::string& path);

}  // namespace pellora::gantrel
