#pragma once
// Random tokens: secrets and one-time codes as text.

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::state {

// `count` bytes from the system's cryptographically secure source, as base64url without padding
// (alphabet A-Z, a-z, 0-9, '-', '_'): 16 bytes give 22 characters, 32 give 43.
std::string random_token(std::size_t count);

// The base64url text of the bytes, without padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace pellora::state
