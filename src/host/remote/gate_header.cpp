/*
 * Reads the gate's header line into a record and releases the identity only when the secret, the
 * version and the key prefix all hold. The plain parser checks form alone; the checked one builds
 * on it and gives none for every failure, without a reason.
 */
#include "host/remote/gate_header.h"

#include <openssl/crypto.h>

#include "wire/strict_json.h"
#include "wire/utf8.h"

namespace pellora::remote {

namespace sj = wire::strict_json;

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Expected<state::GateHeader> gate_identity_parse(std::string_view line) {
  auto doc = sj::parse(line, sj::ParseOptions{.max_depth = 8});
  if (!doc) return unexpected(std::move(doc).error());
  state::GateHeader header;
  if (auto st = state::read_json(doc->root(), header); !st) return unexpected(std::move(st).error());
  return header;
}

std::optional<state::GateIdentity> gate_identity_parse_checked(std::string_view line,
                                                               std::string_view gate_secret) {
  if (!wire::utf8_valid(line)) return std::nullopt;
  while (!line.empty() && is_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  auto header = gate_identity_parse(line);
  if (!header) return std::nullopt;
  if (gate_secret.empty()) return std::nullopt;
  // CRYPTO_memcmp reads the same number of bytes from both buffers, so the lengths must match
  // first.
  if (header->secret.size() != gate_secret.size()) return std::nullopt;
  if (CRYPTO_memcmp(header->secret.data(), gate_secret.data(), gate_secret.size()) != 0) {
    return std::nullopt;
  }
  if (header->v != 1) return std::nullopt;
  // Searching backwards from position 0 can match only at the start of the key.
  if (header->identity.key.rfind("SHA256:", 0) != 0) return std::nullopt;
  return std::move(header->identity);
}

}  // namespace pellora::remote
