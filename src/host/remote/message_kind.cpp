/*
 * Names a message's kind for the debug log by text search, without parsing any JSON.
 */
#include "host/remote/message_kind.h"

#include "common/debug_log.h"

namespace pellora::remote {

std::optional<std::string_view> remote_message_kind_is(std::string_view text,
                                                       std::initializer_list<std::string_view> kinds) {
  if (!state::sync_debug_enabled()) return std::nullopt;
  constexpr std::size_t kLook = 64;
  // A byte of the form 10xxxxxx continues a character, so cutting before it would split that
  // character.
  if (text.size() > kLook && (static_cast<unsigned char>(text[kLook]) & 0xC0) != 0x80) {
    text = text.substr(0, kLook);
  }
  constexpr std::string_view kTypeKey = R"("type":")";
  const std::size_t at = text.find(kTypeKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + kTypeKey.size();
  const std::size_t quote = text.find('"', from);
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view kind = text.substr(from, quote - from);
  for (std::string_view k : kinds) {
    // Returns the caller's list entry, so the result does not depend on the message text staying
    // alive.
    if (k == kind) return k;
  }
  return std::nullopt;
}

}  // namespace pellora::remote
