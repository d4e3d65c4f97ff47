#pragma once
// The node's identity: an Ed25519 key pair whose public key is the endpoint id, and the X25519
// keys the Noise channel derives from it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellora::overlay {

using Key32 = std::array<std::uint8_t, 32>;

// Makes sure libsodium is initialised; safe to call from any thread, any number of times.
void crypto_init();

struct NodeKey {
  Key32 seed{};         // the Ed25519 secret key as stored (the seed)
  Key32 public_key{};   // the Ed25519 public key: the endpoint id
  std::array<std::uint8_t, 64> signing_key{};  // seed followed by the public key

  static NodeKey from_seed(const Key32& seed);
  static NodeKey generate();
  // Wipes the secret parts.
  ~NodeKey();
  NodeKey() = default;
  NodeKey(const NodeKey&) = default;
  NodeKey& operator=(const NodeKey&) = default;

  // The X25519 secret key the Noise channel uses.
  Key32 x25519_secret() const;
};

// The X25519 public key that belongs to an Ed25519 public key; empty when it is no valid point.
std::optional<Key32> x25519_from_ed25519(const Key32& ed_public);
// The X25519 public key of an X25519 secret key.
Key32 x25519_public_of(const Key32& secret);
// True when the 32 bytes are a valid Ed25519 public key.
bool is_valid_public_key(const Key32& ed_public);

// 64 lower-case hexadecimal digits.
std::string endpoint_id_text(const Key32& public_key);
// The 64 hexadecimal digits back to bytes (either case); empty on any other text.
std::optional<Key32> parse_hex32(std::string_view text);

// Ed25519 signatures (detached, 64 bytes).
std::array<std::uint8_t, 64> sign(const NodeKey& key, std::span<const std::uint8_t> message);
bool verify(const Key32& public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace pellora::overlay
