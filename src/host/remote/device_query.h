#pragma once
// The query items of a device's WebSocket request, taken as they stand (no percent-decoding):
// `z=deflate` asks for compressed large messages, and `auth=` carries an authentication message as
// unpadded base64url text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::remote {

// The longest `auth=` value read, and the longest text it may decode to.
inline constexpr std::size_t kQueryAuthMaxEncoded = 5465;
inline constexpr std::size_t kQueryAuthMaxDecoded = 4096;

// True when any "&"-separated item is exactly "z=deflate".
bool remote_query_wants_deflate(std::string_view query);

// The first `auth=` item decides: its value with trailing "=" removed, decoded as strict base64url
// (no other characters, no impossible length, no stray bits), at most 4096 bytes of UTF-8. None
// otherwise.
std::optional<std::string> remote_query_auth(std::string_view query);

// The query part of a request target ("/path?query"); none without "?".
std::optional<std::string_view> request_target_query(std::string_view target);

}  // namespace pellora::remote
