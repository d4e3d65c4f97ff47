#pragma once
// WebSocket frames written and read by hand, for the tests that put on the wire what no client
// library sends: frames past the bounds, lengths announced before their bytes, links that stall.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pellora::raw_frames {

// The header of a masked text frame from the device, or of its continuation, final or not, of
// `length` bytes. The mask key is zero, so the payload goes as it is.
inline std::string frame_head(std::uint64_t length, bool fin = true, bool continuation = false) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0x00) | (continuation ? 0x00 : 0x01));
  if (length < 126) {
    f += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int k = 7; k >= 0; --k) f += static_cast<char>((length >> (8 * k)) & 0xFF);
  }
  return f + std::string(4, '\0');
}

// The status code of the first close frame the host sends on `fd` within the time (frames before
// it are skipped); 1005 for a close without a code, 0 when the link ends without one, none when
// the time passes first.
inline std::optional<unsigned> close_code(int fd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string got;
  char buf[65536];
  for (;;) {
    // Whole frames from the host (unmasked) at the front of `got`.
    while (got.size() >= 2) {
      const unsigned op = static_cast<unsigned char>(got[0]) & 0x0F;
      std::size_t at = 2;
      std::uint64_t length = static_cast<unsigned char>(got[1]) & 0x7F;
      if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (got.size() < 2 + extra) break;
        length = 0;
        for (std::size_t k = 0; k < extra; ++k) {
          length = (length << 8) | static_cast<unsigned char>(got[2 + k]);
        }
        at += extra;
      }
      if (got.size() < at + length) break;
      if (op == 0x8) {
        if (length < 2) return 1005u;
        return (static_cast<unsigned>(static_cast<unsigned char>(got[at])) << 8) |
               static_cast<unsigned char>(got[at + 1]);
      }
      got.erase(0, at + length);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return 0u;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace pellora::raw_frames
