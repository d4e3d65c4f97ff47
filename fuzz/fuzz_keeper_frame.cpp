// Fuzzes the keeper pipe's frames: the first byte is a kind and the rest its payload for
// keeper_parse_frame. A Control that parses must write back to text that parses to the same Control,
// and a data frame must encode back to the same payload.

#include "wire/keeper_frame.h"  // first: it includes <utility> ahead of Boost.Asio

#include <cstddef>
#include <cstdint>

using namespace pellora::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes payload(data + 1, data + size);
  const KeeperFrame frame = keeper_parse_frame(data[0], payload);
  if (std::holds_alternative<BadFrame>(frame)) return 0;

  auto encoded = keeper_write_control_frame(frame);
  if (!encoded || encoded->size() < kFrameHeaderSize) __builtin_trap();
  if (get_u32_le(encoded->data()) != encoded->size() - 4) __builtin_trap();
  const KeeperFrame again =
      keeper_parse_frame((*encoded)[4], Bytes(encoded->begin() + 5, encoded->end()));
  if (!(again == frame)) __builtin_trap();

  if (std::holds_alternative<KeeperData>(frame)) {
    // The data layout has one encoding: the bytes come back exactly.
    if (!(Bytes(encoded->begin() + 5, encoded->end()) == payload)) __builtin_trap();
  } else {
    // Writing is deterministic.
    auto text = control_to_json(std::get<Control>(frame));
    auto reread = control_from_json(text);
    if (!reread || !(*reread == std::get<Control>(frame)) || control_to_json(*reread) != text) {
      __builtin_trap();
    }
  }
  return 0;
}
