#pragma once
// The kind of a device message as the connection traces name it: found by a quick look at the
// start of the text, never by reading it. Only while sync debug is on; otherwise always none, so a
// connection with the log off spends nothing on it.

#include <initializer_list>
#include <optional>
#include <string_view>

namespace pellora::remote {

// The text's first 64 bytes when byte 64 starts a UTF-8 character (or the text is no longer),
// else the whole text; the value after the first `"type":"` in it, up to the next double quote in
// it; returned when it is one of `kinds`. None otherwise, and always none with sync debug off.
std::optional<std::string_view> remote_message_kind_is(std::string_view text,
                                                       std::initializer_list<std::string_view> kinds);

}  // namespace pellora::remote
