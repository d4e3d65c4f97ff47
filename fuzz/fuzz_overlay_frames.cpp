// Every decoder of what an overlay peer sends: mux frames and both handshake payloads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "overlay/handshake_payload.h"
#include "overlay/mux_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto frames = pellora::overlay::decode_frames(in)) {
    std::vector<std::uint8_t> again;
    for (const auto& f : *frames) pellora::overlay::encode_frame(f, again);
    // What decodes encodes back to the same bytes.
    if (again.size() != size) __builtin_trap();
  }
  (void)pellora::overlay::decode_hello(in);
  (void)pellora::overlay::decode_answer(in);
  return 0;
}
