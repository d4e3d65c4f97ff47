/*
 * Runs the two-message Noise IK handshake and yields one cipher per direction. Both sides keep a
 * running hash h_ of all that was exchanged and a chaining key ck_ fed by each Diffie-Hellman
 * result, and they must do the same mixing steps in the same order or decryption fails. The
 * initiator calls write_message_1 then read_message_2, the responder read_message_1 then
 * write_message_2, and both finish with split. HMAC, HKDF and the nonce layout are built here on
 * libsodium's primitives.
 */
#include "overlay/noise_ik.h"

#include <sodium.h>

#include <cstring>

namespace pellora::overlay {

namespace {

constexpr std::size_t kBlockLen = 128;  // BLAKE2b block
constexpr std::size_t kHashLen = 64;

// Four zero bytes, then the counter in little-endian order as Noise lays it out for ChaChaPoly: n
// = 258 (0x0102) puts 2 in out[4] and 1 in out[5].
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

Key32 x25519_public(const Key32& secret) {
  Key32 out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

Key32 dh(const Key32& secret, const Key32& pub) {
  Key32 out{};
  // An all-zero result (a low-order point) fails libsodium; the zero output then breaks the
  // handshake downstream, since the peer cannot derive the same keys.
  if (crypto_scalarmult(out.data(), secret.data(), pub.data()) != 0) out.fill(0);
  return out;
}

// The first HMAC condenses ck and ikm into temp; out1 is then the HMAC of the byte 1 under temp,
// and out2 the HMAC of out1 followed by the byte 2.
void hkdf2(const HandshakeIK::Hash& ck, std::span<const std::uint8_t> ikm, HandshakeIK::Hash& out1,
           HandshakeIK::Hash& out2) {
  auto temp = hmac_blake2b(ck, ikm);
  const std::uint8_t one = 1;
  out1 = hmac_blake2b(temp, std::span(&one, 1));
  std::array<std::uint8_t, kHashLen + 1> in2;
  std::memcpy(in2.data(), out1.data(), kHashLen);
  in2[kHashLen] = 2;
  out2 = hmac_blake2b(temp, in2);
  sodium_memzero(temp.data(), temp.size());
}

// Noise cuts a 64-byte hash output down to its first 32 bytes when it serves as a cipher key.
Key32 first32(const HandshakeIK::Hash& h) {
  Key32 k;
  std::memcpy(k.data(), h.data(), 32);
  return k;
}

}  // namespace

HandshakeIK::Hash hmac_blake2b(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kBlockLen> k{};
  // HMAC works on a full 128-byte block: a longer key is hashed to 64 bytes first, a shorter one
  // keeps the zeros k was filled with. The 64-byte chaining keys used here take the second path.
  if (key.size() > kBlockLen) {
    crypto_generichash(k.data(), kHashLen, key.data(), key.size(), nullptr, 0);
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlockLen> ipad, opad;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  HandshakeIK::Hash inner, out;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kHashLen);
  crypto_generichash_update(&st, ipad.data(), ipad.size());
  crypto_generichash_update(&st, data.data(), data.size());
  crypto_generichash_final(&st, inner.data(), kHashLen);
  crypto_generichash_init(&st, nullptr, 0, kHashLen);
  crypto_generichash_update(&st, opad.data(), opad.size());
  crypto_generichash_update(&st, inner.data(), inner.size());
  crypto_generichash_final(&st, out.data(), kHashLen);
  sodium_memzero(k.data(), k.size());
  sodium_memzero(ipad.data(), ipad.size());
  sodium_memzero(opad.data(), opad.size());
  return out;
}

CipherState::~CipherState() { sodium_memzero(key_.data(), key_.size()); }

// With no key set the text passes through unchanged, as Noise defines it. With a key each call
// uses up one nonce, and a nonce must not repeat under the same key, so only one copy of a
// CipherState may go on encrypting.
Bytes CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain) {
  if (!has_key_) return Bytes(plain.begin(), plain.end());
  Bytes out(plain.size() + kNoiseTagSize);
  auto nonce = nonce_bytes(nonce_++);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key_.data());
  out.resize(len);
  return out;
}

std::optional<Bytes> CipherState::decrypt(std::span<const std::uint8_t> ad,
                                          std::span<const std::uint8_t> cipher) {
  if (!has_key_) return Bytes(cipher.begin(), cipher.end());
  if (cipher.size() < kNoiseTagSize) return std::nullopt;
  Bytes out(cipher.size() - kNoiseTagSize);
  // The nonce is not sent along, so messages have to be decrypted in the order they were encrypted
  // with none missing: at nonce_ 5 only the sixth message opens.
  auto nonce = nonce_bytes(nonce_);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, cipher.data(),
                                                cipher.size(), ad.data(), ad.size(), nonce.data(),
                                                key_.data()) != 0) {
    return std::nullopt;
  }
  ++nonce_;
  out.resize(len);
  return out;
}

HandshakeIK::HandshakeIK(std::span<const std::uint8_t> prologue, const Key32& static_secret,
                         std::optional<Key32> ephemeral) {
  crypto_init();
  h_.fill(0);
  // The name is 33 bytes, which fits the 64-byte hash, so Noise pads it with zeros instead of
  // hashing it.
  std::memcpy(h_.data(), kNoiseProtocolName.data(), kNoiseProtocolName.size());
  ck_ = h_;
  // The prologue goes in before any key. Sides with different prologues hold different hashes, and
  // the first decryption then fails.
  mix_hash(prologue);
  s_ = static_secret;
  s_pub_ = x25519_public(s_);
  if (ephemeral) {
    e_ = *ephemeral;
  } else {
    randombytes_buf(e_.data(), e_.size());
  }
  e_pub_ = x25519_public(e_);
}

HandshakeIK::~HandshakeIK() {
  sodium_memzero(s_.data(), s_.size());
  sodium_memzero(e_.data(), e_.size());
  sodium_memzero(ck_.data(), ck_.size());
}

HandshakeIK HandshakeIK::initiator(std::span<const std::uint8_t> prologue, const Key32& static_secret,
                                   const Key32& remote_static, std::optional<Key32> ephemeral) {
  HandshakeIK hs(prologue, static_secret, ephemeral);
  hs.initiator_ = true;
  hs.rs_ = remote_static;
  // The responder's static key is known before the handshake, so it is hashed without being sent.
  // The responder mixes in the same bytes from its own s_pub_.
  hs.mix_hash(hs.rs_);
  return hs;
}

HandshakeIK HandshakeIK::responder(std::span<const std::uint8_t> prologue, const Key32& static_secret,
                                   std::optional<Key32> ephemeral) {
  HandshakeIK hs(prologue, static_secret, ephemeral);
  hs.initiator_ = false;
  hs.mix_hash(hs.s_pub_);
  return hs;
}

void HandshakeIK::mix_hash(std::span<const std::uint8_t> data) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kHashLen);
  crypto_generichash_update(&st, h_.data(), h_.size());
  crypto_generichash_update(&st, data.data(), data.size());
  // h_ has been absorbed by now, so the new hash can be written over it.
  crypto_generichash_final(&st, h_.data(), kHashLen);
}

void HandshakeIK::mix_key(std::span<const std::uint8_t> ikm) {
  Hash ck, temp;
  hkdf2(ck_, ikm, ck, temp);
  ck_ = ck;
  // A fresh CipherState also starts its nonce at 0 again, which is fine because the key is new.
  cipher_ = CipherState(first32(temp));
  sodium_memzero(temp.data(), temp.size());
}

// The hash before this step is the associated data, which ties the ciphertext to everything
// exchanged so far. The ciphertext rather than the plaintext is mixed in afterwards, so both sides
// hash the same bytes.
void HandshakeIK::encrypt_and_hash(std::span<const std::uint8_t> plain, Bytes& out) {
  Bytes c = cipher_.encrypt(h_, plain);
  mix_hash(c);
  out.insert(out.end(), c.begin(), c.end());
}

std::optional<Bytes> HandshakeIK::decrypt_and_hash(std::span<const std::uint8_t> cipher) {
  auto plain = cipher_.decrypt(h_, cipher);
  if (!plain) return std::nullopt;
  mix_hash(cipher);
  return plain;
}

// Lays out the ephemeral key (32 bytes), the encrypted static key (48) and the encrypted payload
// with its tag, so an empty payload gives 96 bytes. The static key travels under es alone; the
// payload is also under ss, which takes the initiator's static secret.
Bytes HandshakeIK::write_message_1(std::span<const std::uint8_t> payload) {
  Bytes out(e_pub_.begin(), e_pub_.end());
  mix_hash(e_pub_);
  auto es = dh(e_, rs_);
  mix_key(es);
  encrypt_and_hash(s_pub_, out);
  auto ss = dh(s_, rs_);
  mix_key(ss);
  encrypt_and_hash(payload, out);
  sodium_memzero(es.data(), es.size());
  sodium_memzero(ss.data(), ss.size());
  return out;
}

// Mirrors write_message_1, with each shared secret computed from the other half: es is dh(s_, re_)
// here and dh(e_, rs_) there. h_ and ck_ move on before anything is authenticated, so after a
// failure the handshake has to start over with a new object.
std::optional<Bytes> HandshakeIK::read_message_1(std::span<const std::uint8_t> message) {
  if (message.size() < 32 + 32 + kNoiseTagSize + kNoiseTagSize) return std::nullopt;
  std::memcpy(re_.data(), message.data(), 32);
  mix_hash(re_);
  auto es = dh(s_, re_);
  mix_key(es);
  auto s = decrypt_and_hash(message.subspan(32, 32 + kNoiseTagSize));
  if (!s) return std::nullopt;
  std::memcpy(rs_.data(), s->data(), 32);
  auto ss = dh(s_, rs_);
  mix_key(ss);
  sodium_memzero(es.data(), es.size());
  sodium_memzero(ss.data(), ss.size());
  return decrypt_and_hash(message.subspan(64 + kNoiseTagSize));
}

// Needs re_ and rs_ from a successful read_message_1. An empty payload gives 48 bytes, the least
// that read_message_2 accepts.
Bytes HandshakeIK::write_message_2(std::span<const std::uint8_t> payload) {
  Bytes out(e_pub_.begin(), e_pub_.end());
  mix_hash(e_pub_);
  auto ee = dh(e_, re_);
  mix_key(ee);
  auto se = dh(e_, rs_);
  mix_key(se);
  encrypt_and_hash(payload, out);
  sodium_memzero(ee.data(), ee.size());
  sodium_memzero(se.data(), se.size());
  return out;
}

std::optional<Bytes> HandshakeIK::read_message_2(std::span<const std::uint8_t> message) {
  if (message.size() < 32 + kNoiseTagSize) return std::nullopt;
  std::memcpy(re_.data(), message.data(), 32);
  mix_hash(re_);
  auto ee = dh(e_, re_);
  mix_key(ee);
  // The responder computes the same secret as dh(e_, rs_).
  auto se = dh(s_, re_);
  mix_key(se);
  sodium_memzero(ee.data(), ee.size());
  sodium_memzero(se.data(), se.size());
  return decrypt_and_hash(message.subspan(32));
}

std::pair<CipherState, CipherState> HandshakeIK::split() const {
  Hash k1, k2;
  hkdf2(ck_, {}, k1, k2);
  CipherState c1(first32(k1)), c2(first32(k2));
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  // k1 is for initiator to responder and k2 for the way back, so the responder gets them swapped
  // and the first of the pair is the sending cipher on both sides.
  if (initiator_) return {c1, c2};
  return {c2, c1};
}

}  // namespace pellora::overlay
