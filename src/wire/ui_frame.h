#pragma once
// The UI pipe's frames (desktop app and host): kind 1 carries one JSON message, kind 2 a DataFrame of
// terminal output; any other kind reads as the catch-all message {"t":"unknownFrame"}.

#include "wire/stream_read.h"  // first: it includes <utility> ahead of Boost.Asio

#include "wire/buffered_frame_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.h"
#include "wire/frame.h"
#include "wire/json_writer.h"

namespace pellora::wire {

// The payload of a kind-1 frame, taken over unchanged; the message readers check it.
struct UiMessage {
  Bytes json;

  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(json.data()), json.size());
  }
  bool operator==(const UiMessage&) const = default;
};

// Terminal output of one session for one window.
struct DataFrame {
  std::string label;       // window label, at most 255 bytes
  std::string session_id;  // at most 255 bytes
  std::string text;        // UTF-8, possibly empty
  std::uint64_t offset = 0;  // stream offset of the first byte of text

  bool operator==(const DataFrame&) const = default;
};

using UiFrame = std::variant<UiMessage, DataFrame>;

// What a frame of an unknown kind reads as: 20 bytes, no spaces.
inline constexpr std::string_view kUnknownFrameMessage = R"({"t":"unknownFrame"})";
// The most bytes a DataFrame keeps of a label or a session id.
inline constexpr std::size_t kMaxDataFrameName = 255;

// A message that serialises itself as compact JSON through `write_json(JsonWriter&, const M&)`.
template <class M>
concept JsonMessage = requires(JsonWriter& w, const M& m) { write_json(w, m); };

// Kind-1 frames of a message from the desktop app and from the host: either a record that writes
// itself, or its compact JSON text.
Expected<Bytes> encode_message_frame(std::string_view compact_json);
template <JsonMessage M>
Expected<Bytes> encode_message_frame(const M& message) {
  return encode_json_frame([&](JsonWriter& w) { write_json(w, message); });
}
Expected<Bytes> encode_host_message_frame(std::string_view compact_json);
template <JsonMessage M>
Expected<Bytes> encode_host_message_frame(const M& message) {
  return encode_json_frame([&](JsonWriter& w) { write_json(w, message); });
}

// A kind-2 frame; label and session id are cut to at most 255 bytes without splitting a character,
// the text is never cut.
Expected<Bytes> encode_data_frame(std::string_view label, std::string_view session_id,
                                  std::string_view text, std::uint64_t offset);

// Decodes a frame's kind and payload. Malformed data frames fail with InvalidData and one of
// "a truncated data frame", "a data frame's name is not UTF-8", "terminal output that is not UTF-8".
Expected<UiFrame, FrameError> decode_frame(std::uint8_t kind, Bytes payload);

// Reads one frame. The stream ending cleanly between frames, or within the 4 length bytes, gives no
// frame (the peer closed the pipe); ending later is UnexpectedEof; a length outside 1 to 64 MiB is
// InvalidData "a frame of an impossible size", and one above a smaller `limit` (a hello's, say) is
// over_limit_error. Reads exactly the frame's bytes; the payload's buffer grows as they arrive.
template <class Stream>
boost::asio::awaitable<Expected<std::optional<UiFrame>, FrameError>> read_frame(
    Stream& stream, std::uint32_t limit = kMaxFrameLength) {
  using Result = Expected<std::optional<UiFrame>, FrameError>;
  std::uint8_t header[4];
  auto ec = co_await detail::read_exactly(stream, header, sizeof header);
  if (ec) {
    if (detail::is_end_of_stream(ec)) co_return Result(std::optional<UiFrame>());
    co_return Result(unexpected(detail::frame_read_error(ec)));
  }
  const std::uint32_t length = get_u32_le(header);
  if (length < 1 || length > kMaxFrameLength) {
    co_return Result(unexpected(invalid_data_error("a frame of an impossible size")));
  }
  if (length > limit) co_return Result(unexpected(over_limit_error(length, limit)));
  std::uint8_t kind = 0;
  ec = co_await detail::read_exactly(stream, &kind, 1);
  if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
  Bytes payload;
  ec = co_await detail::read_payload(stream, payload, length - 1);
  if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
  auto frame = decode_frame(kind, std::move(payload));
  if (!frame) co_return Result(unexpected(std::move(frame).error()));
  co_return Result(std::optional<UiFrame>(std::move(*frame)));
}

// The host's reader: the same as the desktop app's.
template <class Stream>
boost::asio::awaitable<Expected<std::optional<UiFrame>, FrameError>> host_read_frame(
    Stream& stream, std::uint32_t limit = kMaxFrameLength) {
  co_return co_await read_frame(stream, limit);
}

// The same frames, read ahead through a buffer (a connection's reads all go through one reader).
template <class Socket>
boost::asio::awaitable<Expected<std::optional<UiFrame>, FrameError>> host_read_frame(
    BufferedFrameReader<Socket>& reader, std::uint32_t limit = kMaxFrameLength) {
  using Result = Expected<std::optional<UiFrame>, FrameError>;
  auto raw = co_await reader.next(
      [](std::uint32_t) { return invalid_data_error("a frame of an impossible size"); }, limit);
  if (!raw) co_return Result(unexpected(std::move(raw).error()));
  if (!*raw) co_return Result(std::optional<UiFrame>());
  auto frame = decode_frame((*raw)->kind, std::move((*raw)->payload));
  if (!frame) co_return Result(unexpected(std::move(frame).error()));
  co_return Result(std::optional<UiFrame>(std::move(*frame)));
}

}  // namespace pellora::wire
