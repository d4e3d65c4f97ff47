#pragma once
// Owned libssh keys and the wire encoding of their public half.

#include <libssh/libssh.h>

#include <memory>
#include <string>

namespace pellora::gantrel {

struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// The SSH wire encoding of the key's public half (for a certificate, the whole certificate);
// empty when libssh cannot export it.
std::string public_key_blob(ssh_key key);

}  // namespace pellora::gantrel
