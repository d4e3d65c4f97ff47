// Fuzzes the host's reader of the desktop app's messages: any text either fails or reads as a
// ClientMsg, and what is read writes out as a message that reads back to the same written form.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/ui_messages.h"

namespace {

using namespace pellora::wire;

bool has_non_finite(const ClientMsg& msg) {
  const auto* geometry = std::get_if<ClientMsg::Geometry>(&msg.msg);
  return geometry != nullptr && !std::isfinite(geometry->observed.scale_factor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = client_msg_from_json(text);
  if (!msg || has_non_finite(*msg)) return 0;
  const std::string written = to_json_text(*msg);
  auto again = client_msg_from_json(written);
  if (!again) __builtin_trap();
  if (to_json_text(*again) != written) __builtin_trap();
  return 0;
}
