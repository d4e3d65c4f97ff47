#pragma once
// Noise_IK_25519_ChaChaPoly_BLAKE2b: the handshake state, the symmetric state and the cipher
// states of the Noise framework for the one pattern the overlay speaks:
//   <- s
//   ...
//   -> e, es, s, ss
//   <- e, ee, se
// Keys here are raw X25519 keys; node_keys turns the Ed25519 identity into them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "overlay/node_keys.h"

namespace pellora::overlay {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kNoiseProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2b";
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxMessage = 65535;

// One direction of a finished handshake: ChaCha20-Poly1305 with a 64-bit counter nonce.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& key) : key_(key), has_key_(true) {}
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  bool has_key() const { return has_key_; }
  Bytes encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain);
  // Empty when the ciphertext does not authenticate; the counter then stays where it was.
  std::optional<Bytes> decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher);

 private:
  Key32 key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

class HandshakeIK {
 public:
  using Hash = std::array<std::uint8_t, 64>;

  // The initiator knows the responder's static key beforehand. `ephemeral` fixes the ephemeral
  // secret (test vectors); without it a fresh one is drawn.
  static HandshakeIK initiator(std::span<const std::uint8_t> prologue, const Key32& static_secret,
                               const Key32& remote_static, std::optional<Key32> ephemeral = {});
  static HandshakeIK responder(std::span<const std::uint8_t> prologue, const Key32& static_secret,
                               std::optional<Key32> ephemeral = {});
  ~HandshakeIK();

  Bytes write_message_1(std::span<const std::uint8_t> payload);
  std::optional<Bytes> read_message_1(std::span<const std::uint8_t> message);
  Bytes write_message_2(std::span<const std::uint8_t> payload);
  std::optional<Bytes> read_message_2(std::span<const std::uint8_t> message);

  // The peer's static X25519 key (known to the responder after message 1).
  const Key32& remote_static() const { return rs_; }
  // The peer's ephemeral key (the responder's view after message 1).
  const Key32& remote_ephemeral() const { return re_; }
  const Hash& handshake_hash() const { return h_; }
  // After message 2: the cipher for what this side sends, then for what it receives.
  std::pair<CipherState, CipherState> split() const;

 private:
  HandshakeIK(std::span<const std::uint8_t> prologue, const Key32& static_secret,
              std::optional<Key32> ephemeral);
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  void encrypt_and_hash(std::span<const std::uint8_t> plain, Bytes& out);
  std::optional<Bytes> decrypt_and_hash(std::span<const std::uint8_t> cipher);

  bool initiator_ = false;
  Hash h_{};
  Hash ck_{};
  CipherState cipher_;
  Key32 s_{}, s_pub_{}, e_{}, e_pub_{}, rs_{}, re_{};
};

// HMAC-BLAKE2b-512 and the Noise HKDF over it (exposed for tests).
HandshakeIK::Hash hmac_blake2b(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace pellora::overlay
