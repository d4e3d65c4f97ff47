/*
 * Converts relay messages to and from bytes: one type byte, then the fields that type uses, ids as
 * 32 raw bytes and tags as 8. No length is written, because the end of the WebSocket message ends
 * the last field. Decoding therefore judges a message by its total size and returns nullopt on a
 * mismatch, while encoding takes the sizes it is given, so callers must supply fields of the right
 * length.
 */
#include "overlay/relay_messages.h"

#include <cstring>

namespace pellora::overlay {

namespace {
constexpr std::size_t kChallenge = 32;
constexpr std::size_t kSignature = 64;
constexpr std::size_t kMaxRecord = 65535;

void put_tag(std::vector<std::uint8_t>& out, std::uint64_t tag) {
  // High byte first whatever the host's byte order: tag 0x0102 becomes six zero bytes, then 01 02.
  // get_tag reverses it.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
}
std::uint64_t get_tag(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

std::vector<std::uint8_t> encode_relay_message(const RelayMessage& m) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(m.type));
  switch (m.type) {
    case RelayType::challenge:
      out.insert(out.end(), m.bytes.begin(), m.bytes.end());
      break;
    case RelayType::registration:
      out.insert(out.end(), m.peer.begin(), m.peer.end());
      out.insert(out.end(), m.bytes.begin(), m.bytes.end());
      break;
    case RelayType::registered:
      break;
    case RelayType::send:
    case RelayType::recv:
      out.insert(out.end(), m.peer.begin(), m.peer.end());
      put_tag(out, m.tag);
      out.insert(out.end(), m.bytes.begin(), m.bytes.end());
      break;
    case RelayType::no_route:
    case RelayType::lookup:
      out.insert(out.end(), m.peer.begin(), m.peer.end());
      put_tag(out, m.tag);
      break;
    case RelayType::publish:
      out.insert(out.end(), m.bytes.begin(), m.bytes.end());
      break;
    case RelayType::found:
      out.insert(out.end(), m.peer.begin(), m.peer.end());
      put_tag(out, m.tag);
      out.insert(out.end(), m.bytes.begin(), m.bytes.end());
      break;
  }
  return out;
}

std::optional<RelayMessage> decode_relay_message(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  RelayMessage m;
  auto rest = b.subspan(1);
  switch (b[0]) {
    case 1:
      if (rest.size() != kChallenge) return std::nullopt;
      m.type = RelayType::challenge;
      m.bytes.assign(rest.begin(), rest.end());
      return m;
    case 2:
      if (rest.size() != 32 + kSignature) return std::nullopt;
      m.type = RelayType::registration;
      std::memcpy(m.peer.data(), rest.data(), 32);
      m.bytes.assign(rest.begin() + 32, rest.end());
      return m;
    case 3:
      if (!rest.empty()) return std::nullopt;
      m.type = RelayType::registered;
      return m;
    case 4:
    case 5:
    case 9:
      // 40 is the 32-byte id plus the 8-byte tag, so sizes from 40 to 65575 pass. Exactly 40
      // leaves an empty record, which a found message needs to say that there is none.
      if (rest.size() < 40 || rest.size() > 40 + kMaxRecord) return std::nullopt;
      // The cast relies on the case labels matching the enum's values; renumbering a type means
      // changing both.
      m.type = static_cast<RelayType>(b[0]);
      std::memcpy(m.peer.data(), rest.data(), 32);
      m.tag = get_tag(rest.data() + 32);
      m.bytes.assign(rest.begin() + 40, rest.end());
      return m;
    case 7:
      // Unlike the records above, a published one may not be empty.
      if (rest.empty() || rest.size() > kMaxRecord) return std::nullopt;
      m.type = RelayType::publish;
      m.bytes.assign(rest.begin(), rest.end());
      return m;
    case 6:
    case 8:
      if (rest.size() != 40) return std::nullopt;
      m.type = static_cast<RelayType>(b[0]);
      std::memcpy(m.peer.data(), rest.data(), 32);
      m.tag = get_tag(rest.data() + 32);
      return m;
    default:
      return std::nullopt;
  }
}

// Both sides must build identical bytes or the signature will not verify. For a 9-character host
// and a 32-byte challenge the size is 25 + 9 + 1 + 32 = 67.
std::vector<std::uint8_t> registration_text(const std::string& host, std::span<const std::uint8_t> challenge) {
  static constexpr char kLabel[] = "pellora-relay-register/1";
  // The label with its terminating zero, the host name and a zero, then the challenge.
  std::vector<std::uint8_t> out(sizeof kLabel + host.size() + 1 + challenge.size());
  std::uint8_t* at = out.data();
  std::memcpy(at, kLabel, sizeof kLabel);
  at += sizeof kLabel;
  if (!host.empty()) std::memcpy(at, host.data(), host.size());
  at += host.size();
  *at++ = 0;
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!challenge.empty()) std::memcpy(at, challenge.data(), challenge.size());
  return out;
}

}  // namespace pellora::overlay
