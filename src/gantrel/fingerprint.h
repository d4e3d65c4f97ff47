#pragma once
// Key fingerprints ("SHA256:" and 43 characters of unpadded standard Base64 of the SHA-256 of the
// key's SSH wire encoding) and the authorized-key text of a key.

#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::gantrel {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with "=" padding as authorized-keys lines carry it; nothing on malformed text.
Expected<std::string> base64_decode(std::string_view text);

std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The fingerprint of a key given by its wire encoding (the "blob").
std::string fingerprint(std::string_view key_blob);

// Accepts the 43 characters with or without a leading "SHA256:" and with trailing "=".
Expected<std::string> normalize_fingerprint(std::string_view text);

// "<algorithm> <Base64 of the blob>", with " <comment>" when the comment is not empty.
std::string authorized_key_line(std::string_view algorithm, std::string_view key_blob,
                                std::string_view comment = {});

}  // namespace pellora::gantrel
