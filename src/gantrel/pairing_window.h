#pragma once
// pairing.json: {"grants":[{"hash":"<hex SHA-256 of the grant>","expiresAtMs":<ms>}]}.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::gantrel {

struct PairingGrant {
  std::string hash;
  std::int64_t expires_at_ms = 0;
};

// Bad JSON gives no grants; entries that are not objects with a text hash and an integer expiry are
// skipped; unknown members are ignored.
std::vector<PairingGrant> parse_pairing_window(std::string_view bytes);

// The shortest grant admitted: 22 characters are the least text that carries 128 random bits (the
// URL-safe Base64 of 16 bytes), so a shorter grant cannot be one that is hard enough to guess.
inline constexpr std::size_t kGrantMinLength = 22;

// Whether `grant` is open at `now_ms`: it is at least kGrantMinLength long and its lower-case hex
// SHA-256 matches a listed hash (any letter case, compared without an early exit over every entry)
// whose expiry lies after now.
bool admits(const std::vector<PairingGrant>& grants, std::string_view grant, std::int64_t now_ms);

}  // namespace pellora::gantrel
