// OpenSSH certificate blobs as a device offers them at login, through the parse and the check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gantrel/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cert = pellora::gantrel::parse_certificate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cert) {
    (void)pellora::gantrel::check_certificate(*cert, [](const std::string&) { return true; }, 1700000000,
                                              "127.0.0.1");
  }
  return 0;
}
