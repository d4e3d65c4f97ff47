// Fuzzes the working-directory report search as the pump runs it: the input is cut into chunks
// (each chunk's length comes from one input byte), each chunk is added to an 8 KiB tail and the
// tail is searched. Checks: nothing crashes, and every folder found is absolute and holds no NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/stream/cwd_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string tail;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t len = 1 + (static_cast<unsigned char>(input[at]) % 64);
    tail.append(input.substr(at, len));
    at += len;
    if (tail.size() > 8192) tail.erase(0, tail.size() - 8192);
    const auto found = pellora::stream::cwd_report_last(tail, "fuzzhost");
    if (found && (found->empty() || found->front() != '/')) std::abort();
    if (found && found->find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
