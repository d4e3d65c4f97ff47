// pairing.json as the gate reads it, and the grant check over what it parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gantrel/pairing_window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto grants = pellora::gantrel::parse_pairing_window(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)pellora::gantrel::admits(grants, "G", 0);
  return 0;
}
