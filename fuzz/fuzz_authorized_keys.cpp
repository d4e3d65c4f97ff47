// Authorized-keys text as the gate reads it from its state folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gantrel/authorized_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pellora::gantrel::parse_authorized_keys(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
