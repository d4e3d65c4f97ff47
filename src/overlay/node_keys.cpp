/*
 * Creates and converts the node's keys with libsodium, signs and verifies with them, and writes
 * public keys as hexadecimal text. from_seed is the one place that fills a NodeKey from its seed,
 * and generate goes through it with a random one. Functions that may be the first to touch
 * libsodium call crypto_init themselves.
 */
#include "overlay/node_keys.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace pellora::overlay {

void crypto_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
  });
}

NodeKey NodeKey::from_seed(const Key32& seed) {
  crypto_init();
  NodeKey key;
  key.seed = seed;
  crypto_sign_seed_keypair(key.public_key.data(), key.signing_key.data(), seed.data());
  return key;
}

NodeKey NodeKey::generate() {
  crypto_init();
  Key32 seed;
  randombytes_buf(seed.data(), seed.size());
  NodeKey key = from_seed(seed);
  // from_seed has copied the seed into key, so this local copy is wiped at once; the copies inside
  // key go with its destructor.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

NodeKey::~NodeKey() {
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(signing_key.data(), signing_key.size());
}

// The result is a plain array that nothing wipes by itself, so wiping it is up to the caller.
Key32 NodeKey::x25519_secret() const {
  Key32 out;
  crypto_sign_ed25519_sk_to_curve25519(out.data(), signing_key.data());
  return out;
}

std::optional<Key32> x25519_from_ed25519(const Key32& ed_public) {
  crypto_init();
  if (!is_valid_public_key(ed_public)) return std::nullopt;
  Key32 out;
  if (crypto_sign_ed25519_pk_to_curve25519(out.data(), ed_public.data()) != 0) return std::nullopt;
  return out;
}

Key32 x25519_public_of(const Key32& secret) {
  crypto_init();
  Key32 out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

bool is_valid_public_key(const Key32& ed_public) {
  crypto_init();
  // libsodium also refuses points that are not canonical, have a small order or lie outside the
  // main subgroup, so this asks more than being on the curve.
  return crypto_core_ed25519_is_valid_point(ed_public.data()) == 1;
}

std::string endpoint_id_text(const Key32& public_key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : public_key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Key32> parse_hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Key32 out;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::array<std::uint8_t, 64> sign(const NodeKey& key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.signing_key.data());
  return sig;
}

bool verify(const Key32& public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  crypto_init();
  // libsodium takes no signature length and reads 64 bytes regardless, so a shorter span must not
  // reach it.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace pellora::overlay
