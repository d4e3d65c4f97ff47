#pragma once
// How one host-to-device text leaves on the WebSocket: as a text frame, or, for a device that asked
// for compression and a text of 2048 bytes or more, as a binary frame holding one complete raw
// deflate stream of it (no header or trailer, level 1, 32 KiB window, nothing shared between
// messages). A text whose compression fails goes as a text frame.

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::remote {

inline constexpr std::size_t kDeflateMinBytes = 2048;

struct OutgoingFrame {
  bool binary = false;
  std::string payload;
};

OutgoingFrame remote_encode_outgoing(std::string text, bool deflate);

// The raw deflate stream of the bytes; empty on failure.
std::string raw_deflate(std::string_view bytes);

}  // namespace pellora::remote
