#pragma once
// A device's SSH public key as the gate reports it and the state file keeps it: an ed25519 key in
// authorized-key form ("ssh-ed25519 <base64> [comment]"), and its fingerprint as OpenSSH writes it
// ("SHA256:" and the unpadded base64 of the SHA-256 of the key blob).

#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::remote {

struct DeviceKey {
  std::string public_key;   // "ssh-ed25519 <base64>", without the comment
  std::string fingerprint;  // "SHA256:..."
};

// "The device key is not an ed25519 public key." for anything else.
Expected<DeviceKey> device_key_parse(std::string_view text);

}  // namespace pellora::remote
