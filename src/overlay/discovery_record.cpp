/*
 * Turns a discovery record into signed bytes and back. The body holds a version byte, the 32-byte
 * id, an 8-byte sequence, then counted lists of URLs and addresses, numbers high byte first; a
 * 64-byte signature follows it. Writer and reader must change together, since opening accepts just
 * this layout and these limits, and checks the signature last, over the body as received.
 */
#include "overlay/discovery_record.h"

#include <cstring>

namespace pellora::overlay {

namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kMaxUrls = 8;
constexpr std::size_t kMaxUrl = 1024;
constexpr std::size_t kMaxAddresses = 16;
constexpr std::size_t kSignature = 64;
// Signed in front of the body, so a signature the same key made over some other kind of text does
// not pass for a record's.
constexpr char kLabel[] = "pellora-discovery/1";

std::vector<std::uint8_t> signed_text(std::span<const std::uint8_t> body) {
  // The label with its terminating zero, then the body.
  std::vector<std::uint8_t> out(sizeof kLabel + body.size());
  std::memcpy(out.data(), kLabel, sizeof kLabel);
  if (!body.empty()) std::memcpy(out.data() + sizeof kLabel, body.data(), body.size());
  return out;
}

// Failure sticks: once a read runs past the end, ok stays false, take gives null and number gives
// 0. Callers may therefore read on, but must check ok before using the result.
struct Reader {
  std::span<const std::uint8_t> b;
  std::size_t at = 0;
  bool ok = true;
  const std::uint8_t* take(std::size_t n) {
    if (!ok || b.size() - at < n) {
      ok = false;
      return nullptr;
    }
    auto* p = b.data() + at;
    at += n;
    return p;
  }
  // High byte first: 0x01 0x2c reads as 300. n may be at most 8.
  std::uint64_t number(std::size_t n) {
    auto* p = take(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; p && i < n; ++i) v = (v << 8) | p[i];
    return v;
  }
};

}  // namespace

std::vector<std::uint8_t> sign_discovery_record(const NodeKey& key, DiscoveryRecord record) {
  std::vector<std::uint8_t> out(1 + key.public_key.size());
  out[0] = kVersion;
  std::memcpy(out.data() + 1, key.public_key.data(), key.public_key.size());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(record.sequence >> (8 * i)));
  std::vector<std::string> urls;
  for (const auto& u : record.relay_urls) {
    // An over-long URL is left out, not cut, and the list stops at 8. It is filtered first because
    // the count byte goes ahead of the URLs.
    if (u.size() <= kMaxUrl && urls.size() < kMaxUrls) urls.push_back(u);
  }
  out.push_back(static_cast<std::uint8_t>(urls.size()));
  for (const auto& u : urls) {
    out.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  auto count = std::min(record.addresses.size(), kMaxAddresses);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& ep = record.addresses[i];
    if (ep.address().is_v4()) {
      out.push_back(4);
      auto a = ep.address().to_v4().to_bytes();
      out.insert(out.end(), a.begin(), a.end());
    } else {
      out.push_back(6);
      auto a = ep.address().to_v6().to_bytes();
      out.insert(out.end(), a.begin(), a.end());
    }
    out.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(ep.port()));
  }
  auto sig = sign(key, signed_text(out));
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

std::optional<DiscoveryRecord> open_discovery_record(std::span<const std::uint8_t> bytes) {
  // 107 bytes is the smallest record, with both counts zero; this also keeps the split at the
  // signature in range.
  if (bytes.size() < 1 + 32 + 8 + 2 + kSignature) return std::nullopt;
  auto body = bytes.first(bytes.size() - kSignature);
  Reader r{body};
  DiscoveryRecord rec;
  if (r.number(1) != kVersion) return std::nullopt;
  if (auto* id = r.take(32)) std::memcpy(rec.id.data(), id, 32);
  rec.sequence = r.number(8);
  auto urls = r.number(1);
  if (urls > kMaxUrls) return std::nullopt;
  for (std::uint64_t i = 0; i < urls && r.ok; ++i) {
    auto n = r.number(2);
    if (n > kMaxUrl) return std::nullopt;
    if (auto* p = r.take(n)) rec.relay_urls.emplace_back(reinterpret_cast<const char*>(p), n);
  }
  auto count = r.number(1);
  if (count > kMaxAddresses) return std::nullopt;
  for (std::uint64_t i = 0; i < count && r.ok; ++i) {
    auto family = r.number(1);
    boost::asio::ip::address a;
    if (family == 4) {
      boost::asio::ip::address_v4::bytes_type v4{};
      if (auto* p = r.take(4)) std::memcpy(v4.data(), p, 4);
      a = boost::asio::ip::address_v4(v4);
    } else if (family == 6) {
      boost::asio::ip::address_v6::bytes_type v6{};
      if (auto* p = r.take(16)) std::memcpy(v6.data(), p, 16);
      a = boost::asio::ip::address_v6(v6);
    } else {
      return std::nullopt;
    }
    auto port = static_cast<std::uint16_t>(r.number(2));
    rec.addresses.emplace_back(a, port);
  }
  // Rejects short reads and leftover bytes alike.
  if (!r.ok || r.at != body.size()) return std::nullopt;
  if (!is_valid_public_key(rec.id)) return std::nullopt;
  // This proves that the named id signed the bytes, not that it is the id the caller wanted;
  // Endpoint::discover compares that itself.
  if (!verify(rec.id, signed_text(body), bytes.last(kSignature))) return std::nullopt;
  return rec;
}

}  // namespace pellora::overlay
