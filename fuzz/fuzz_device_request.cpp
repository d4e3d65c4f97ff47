// The device request reader on arbitrary text: it must return a message or a failure, never crash,
// hang or read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/remote/client_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = pellora::remote::parse_client_message(text);
  if (message) {
    (void)pellora::remote::request_id(*message);
    (void)pellora::remote::client_message_tag(*message);
  }
  return 0;
}
