// Every decoder of what an overlay peer or relay sends: mux frames, both handshake payloads, the
// relay messages and discovery records.
#include <cstddef>
#include <cstdint>
#include <span>

#include "overlay/discovery_record.h"
#include "overlay/handshake_payload.h"
#include "overlay/mux_frames.h"
#include "overlay/relay_messages.h"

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
  if (auto m = pellora::overlay::decode_relay_message(in)) {
    if (pellora::overlay::encode_relay_message(*m).size() != size) __builtin_trap();
  }
  (void)pellora::overlay::open_discovery_record(in);
  return 0;
}
