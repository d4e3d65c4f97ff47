/*
 * Builds and reads the keeper pipe's frames. Writing checks the limits first, then lays out header
 * room, id length, id and bytes in one buffer, which seal_frame receives with the kind. Reading
 * goes the other way and answers a malformed payload with BadFrame rather than an error, so a bad
 * payload does not end the connection.
 */
#include "wire/keeper_frame.h"

#include "wire/utf8.h"

namespace pellora::wire {

Expected<Bytes> encode_keeper_data_frame(std::string_view id, std::span<const std::uint8_t> bytes) {
  // Checked ahead of the cast to 16 bits below, which would cut a longer length short.
  if (id.size() > kMaxKeeperSessionId) {
    return unexpected(fmt::format("a session id of {} bytes is too long", id.size()));
  }
  // The frame length also counts the kind byte: a 3-byte id with 10 bytes of data makes a payload
  // of 15 and a length of 16.
  const std::size_t payload = 2 + id.size() + bytes.size();
  if (payload + 1 > kMaxFrameLength) {
    return unexpected(fmt::format("a frame of {} bytes is over the 64 MiB limit", payload + 1));
  }
  Bytes frame;
  frame.reserve(kFrameHeaderSize + payload);
  frame.resize(kFrameHeaderSize + 2);
  put_u16_le(frame.data() + kFrameHeaderSize, static_cast<std::uint16_t>(id.size()));
  frame.insert(frame.end(), id.begin(), id.end());
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return seal_frame(std::move(frame), static_cast<std::uint8_t>(FrameKind::Data));
}

Expected<Bytes> keeper_write_control_frame(const KeeperFrame& frame) {
  if (const auto* control = std::get_if<Control>(&frame)) {
    return encode_json_frame([&](JsonWriter& w) { write_json(w, *control); });
  }
  if (const auto* data = std::get_if<KeeperData>(&frame)) return encode_keeper_data_frame(data->id, data->bytes);
  return unexpected(std::string(kBadFrameNotWritable));
}

KeeperFrame keeper_parse_frame(std::uint8_t kind, Bytes payload) {
  if (kind == static_cast<std::uint8_t>(FrameKind::Message)) {
    auto control = control_from_json(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!control) return BadFrame{};
    return std::move(*control);
  }
  // Two bytes must be there before the id length is read, and they also keep the subtraction below
  // from wrapping.
  if (kind != static_cast<std::uint8_t>(FrameKind::Data) || payload.size() < 2) return BadFrame{};
  const std::size_t id_length = get_u16_le(payload.data());
  if (payload.size() - 2 < id_length || !utf8_valid(payload.data() + 2, id_length)) {
    return BadFrame{};
  }
  KeeperData data;
  // Copied out before the erase overwrites the front of the buffer.
  data.id.assign(reinterpret_cast<const char*>(payload.data() + 2), id_length);
  // The payload buffer becomes the bytes: the header is shifted out rather than copied away.
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(2 + id_length));
  data.bytes = std::move(payload);
  return data;
}

}  // namespace pellora::wire
