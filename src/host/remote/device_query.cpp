/*
 * Pulls single items out of a raw query string without building a map. Both item lookups pass a
 * callback to one splitter, which stops as soon as the callback returns false. The authentication
 * value then passes a length limit, strict decoding, a second length limit and a UTF-8 check, and
 * failing one of them gives none.
 */
#include "host/remote/device_query.h"

#include <sodium.h>

#include "wire/utf8.h"

namespace pellora::remote {

namespace {

template <class F>
void for_each_item(std::string_view query, F&& f) {
  for (;;) {
    const std::size_t amp = query.find('&');
    // Without a further "&", amp is npos and substr yields the whole rest, so the last item is
    // visited too.
    if (!f(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string> base64url_decode_strict(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, sodium reports success even when it stops at a foreign character, so
  // only this comparison rejects trailing text.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

bool remote_query_wants_deflate(std::string_view query) {
  bool wants = false;
  for_each_item(query, [&](std::string_view item) {
    if (item == "z=deflate") wants = true;
    return !wants;
  });
  return wants;
}

std::optional<std::string> remote_query_auth(std::string_view query) {
  std::optional<std::string_view> value;
  for_each_item(query, [&](std::string_view item) {
    if (item.size() < 5 || item.substr(0, 5) != "auth=") return true;
    value = item.substr(5);
    return false;
  });
  // The limit applies before the padding is stripped, so "=" characters count towards it.
  if (!value || value->size() > kQueryAuthMaxEncoded) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  auto decoded = base64url_decode_strict(v);
  if (!decoded || decoded->size() > kQueryAuthMaxDecoded) return std::nullopt;
  if (!wire::utf8_valid(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string_view> request_target_query(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return target.substr(q + 1);
}

}  // namespace pellora::remote
