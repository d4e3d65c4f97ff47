#pragma once
// The keeper pipe's frames (host and terminal keeper): kind 1 carries one Control message, kind 2 a
// session's raw bytes (16-bit little-endian id length, the id, the bytes). Frames that cannot be used
// read as BadFrame, which both ends ignore; every failure to read a frame, an end of stream included,
// ends the connection.

#include <span>
#include <string_view>
#include "wire/stream_read.h"  // first: it includes <utility> ahead of Boost.Asio

#include "wire/buffered_frame_reader.h"

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/expected.h"
#include "wire/control.h"
#include "wire/frame.h"

namespace pellora::wire {

// Raw bytes of one session: input toward the keeper, output toward the host.
struct KeeperData {
  std::string id;
  Bytes bytes;

  bool operator==(const KeeperData&) const = default;
};

// A frame that could not be used: an unknown kind, JSON that is not a Control, a malformed data
// payload.
struct BadFrame {
  bool operator==(const BadFrame&) const = default;
};

using KeeperFrame = std::variant<Control, KeeperData, BadFrame>;

// The longest session id a keeper data frame can carry.
inline constexpr std::size_t kMaxKeeperSessionId = 65'535;

// The failure of writing a BadFrame: it stands for bytes that could not be read and has no frame.
inline constexpr std::string_view kBadFrameNotWritable = "a frame that could not be read cannot be written";

// The frame bytes of a KeeperFrame. Fails, writing nothing, for a BadFrame (kBadFrameNotWritable),
// when the frame would pass 64 MiB ("a frame of {n} bytes is over the 64 MiB limit") or when a
// session id has 65,536 bytes or more ("a session id of {n} bytes is too long").
Expected<Bytes> keeper_write_control_frame(const KeeperFrame& frame);

// The kind-2 frame of one session's bytes, built straight from them (no KeeperData in between), with
// the same limits as keeper_write_control_frame.
Expected<Bytes> encode_keeper_data_frame(std::string_view id, std::span<const std::uint8_t> bytes);

// Reads a frame's kind and payload.
KeeperFrame keeper_parse_frame(std::uint8_t kind, Bytes payload);

// Reads one frame. Every end of stream is an UnexpectedEof error; a length outside 1 to 64 MiB is
// InvalidData "bad frame length {n}", and one above a smaller `limit` (a hello's, say) is
// over_limit_error. Reads exactly the frame's bytes; the payload's buffer grows as they arrive.
template <class Stream>
boost::asio::awaitable<Expected<KeeperFrame, FrameError>> keeper_read_frame(
    Stream& stream, std::uint32_t limit = kMaxFrameLength) {
  using Result = Expected<KeeperFrame, FrameError>;
  std::uint8_t header[4];
  auto ec = co_await detail::read_exactly(stream, header, sizeof header);
  if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
  const std::uint32_t length = get_u32_le(header);
  if (length < 1 || length > kMaxFrameLength) {
    co_return Result(unexpected(invalid_data_error(fmt::format("bad frame length {}", length))));
  }
  if (length > limit) co_return Result(unexpected(over_limit_error(length, limit)));
  std::uint8_t kind = 0;
  ec = co_await detail::read_exactly(stream, &kind, 1);
  if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
  Bytes payload;
  ec = co_await detail::read_payload(stream, payload, length - 1);
  if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
  co_return Result(keeper_parse_frame(kind, std::move(payload)));
}

// The same frames, read ahead through a buffer (a connection's reads all go through one reader).
template <class Socket>
boost::asio::awaitable<Expected<KeeperFrame, FrameError>> keeper_read_frame(
    BufferedFrameReader<Socket>& reader, std::uint32_t limit = kMaxFrameLength) {
  using Result = Expected<KeeperFrame, FrameError>;
  auto raw = co_await reader.next(
      [](std::uint32_t length) { return invalid_data_error(fmt::format("bad frame length {}", length)); },
      limit);
  if (!raw) co_return Result(unexpected(std::move(raw).error()));
  if (!*raw) {
    co_return Result(unexpected(FrameError{FrameErrorKind::UnexpectedEof, "the stream ended inside a frame"}));
  }
  co_return Result(keeper_parse_frame((*raw)->kind, std::move((*raw)->payload)));
}

}  // namespace pellora::wire
