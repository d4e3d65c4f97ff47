/*
 * Exports the key as Base64 and decodes that; the result is also empty when decoding fails.
 */
#include "gantrel/ssh_key_handle.h"

#include <cstdlib>

#include "gantrel/fingerprint.h"

namespace pellora::gantrel {

std::string public_key_blob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  auto blob = base64_decode(b64);
  ssh_string_free_char(b64);
  return blob ? std::move(*blob) : std::string();
}

}  // namespace pellora::gantrel
