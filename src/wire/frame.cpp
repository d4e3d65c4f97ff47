/*
 * Builds length-prefixed frames, either by copying a payload or by filling in the header of a
 * buffer that already holds one, and words the errors for bad frames.
 */
#include "wire/frame.h"

#include <fmt/format.h>

namespace pellora::wire {

FrameError invalid_data_error(std::string text) {
  return FrameError{FrameErrorKind::InvalidData, std::move(text)};
}

FrameError over_limit_error(std::uint32_t length, std::uint32_t limit) {
  return invalid_data_error(
      fmt::format("a frame of {} bytes is over the limit of {} bytes for this frame", length, limit));
}

Expected<Bytes> seal_frame(Bytes frame, std::uint8_t kind) {
  // The length leaves out its own four bytes: a 15-byte buffer holding a 10-byte payload gives 11.
  const std::size_t length = frame.size() - 4;  // kind byte + payload
  if (length > kMaxFrameLength) {
    return unexpected(fmt::format("a frame of {} bytes is over the 64 MiB limit", length));
  }
  put_u32_le(frame.data(), static_cast<std::uint32_t>(length));
  frame[4] = kind;
  return frame;
}

Expected<Bytes> encode_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  const std::size_t length = payload.size() + 1;
  // Compared as size_t before the cast to 32 bits, which could cut a huge size down to a small,
  // wrong length.
  if (length > kMaxFrameLength) {
    return unexpected(fmt::format("a frame of {} bytes is over the 64 MiB limit", length));
  }
  Bytes frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  frame.resize(kFrameHeaderSize);
  put_u32_le(frame.data(), static_cast<std::uint32_t>(length));
  frame[4] = kind;
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace pellora::wire
