#pragma once
// Length-and-kind frames, shared by the UI pipe and the keeper pipe.
//
// A frame is a 32-bit little-endian length (the kind byte plus the payload, 1 to 64 MiB), the kind
// byte and the payload. Every encoder here refuses, with an error and no bytes, a frame that a reader
// would reject for its size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.h"
#include "wire/json_writer.h"

namespace pellora::wire {

using Bytes = std::vector<std::uint8_t>;

enum class FrameKind : std::uint8_t {
  Message = 1,  // one JSON message
  Data = 2,     // session bytes, laid out per pipe
};

// The largest value of a frame's length field: 64 MiB.
inline constexpr std::uint32_t kMaxFrameLength = 67'108'864;
// The most a connection's first frame, its hello, may announce on either pipe: a hello with a
// hundred windows or a long relaunch command line stays far below it.
inline constexpr std::uint32_t kMaxHelloFrameLength = 64 * 1024;
// The length field and the kind byte.
inline constexpr std::size_t kFrameHeaderSize = 5;

// How reading a frame failed.
enum class FrameErrorKind {
  InvalidData,    // bytes that break the frame rules
  UnexpectedEof,  // the stream ended inside a frame
  Io,             // the stream failed
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Io;
  std::string text;

  bool operator==(const FrameError&) const = default;
};

FrameError invalid_data_error(std::string text);

// InvalidData "a frame of {length} bytes is over the limit of {limit} bytes for this frame": what a
// reader given a limit below 64 MiB says of a length between the two.
FrameError over_limit_error(std::uint32_t length, std::uint32_t limit);

// The frame of a kind and a payload.
Expected<Bytes> encode_frame(std::uint8_t kind, std::span<const std::uint8_t> payload);

// Finishes a frame built in place: `frame` starts with kFrameHeaderSize bytes of room for the
// header, followed by the payload. Fails, with "a frame of {n} bytes is over the 64 MiB limit",
// when the length field n would pass kMaxFrameLength.
Expected<Bytes> seal_frame(Bytes frame, std::uint8_t kind);

// A kind-1 frame of the compact JSON that `write(JsonWriter&)` produces, built in one buffer.
template <class Write>
Expected<Bytes> encode_json_frame(Write&& write) {
  Bytes frame;
  frame.reserve(kFrameHeaderSize + 128);
  frame.resize(kFrameHeaderSize);
  JsonWriter writer(frame);
  std::forward<Write>(write)(writer);
  return seal_frame(std::move(frame), static_cast<std::uint8_t>(FrameKind::Message));
}

// Appends bytes given as text; the pointer cast keeps the copy a plain memmove.
inline void append_bytes(Bytes& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

inline void put_u16_le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace pellora::wire
