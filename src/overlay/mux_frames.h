#pragma once
// The multiplexer's frames, several to a decrypted record. Every frame begins with its type byte
// and a 32-bit big-endian stream id (0 where the frame is about the whole connection).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellora::overlay {

enum class FrameType : std::uint8_t {
  open = 1,     // a new bidirectional stream
  data = 2,     // u16 length, bytes
  window = 3,   // u32 credit increment (stream 0: the connection)
  fin = 4,      // the sender's half is finished
  rst = 5,      // u32 code: the sender's half is abandoned
  stop = 6,     // u32 code: the receiver wants no more data
  close = 7,    // u32 code, u16 length, reason: the connection ends
  ping = 8,     // u8 reply flag, u64 opaque
  streams = 9,  // u32 cumulative number of streams the peer may open
};

struct Frame {
  FrameType type = FrameType::ping;
  std::uint32_t stream = 0;
  std::uint32_t value = 0;  // window increment, reset/stop/close code or stream limit
  bool reply = false;       // ping
  std::uint64_t opaque = 0; // ping
  std::string reason;       // close
  std::vector<std::uint8_t> data;
};

// A frame of a type that carries at most a stream id and one number.
inline Frame make_frame(FrameType type, std::uint32_t stream = 0, std::uint32_t value = 0) {
  Frame f;
  f.type = type;
  f.stream = stream;
  f.value = value;
  return f;
}

inline constexpr std::size_t kMaxDataFrame = 16 * 1024;
inline constexpr std::size_t kMaxCloseReason = 1024;

void encode_frame(const Frame& frame, std::vector<std::uint8_t>& out);
// Every frame of a record; empty when any part is malformed.
std::optional<std::vector<Frame>> decode_frames(std::span<const std::uint8_t> record);

}  // namespace pellora::overlay
