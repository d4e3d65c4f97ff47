/*
 * Packs JSON text and terminal output into length-prefixed frames and unpacks a received kind and
 * payload into a UiFrame. Encoders return the whole frame, header included, while decode_frame
 * takes a payload whose header and kind byte are already removed. A data payload is a length byte
 * and label, a length byte and session id, an 8-byte little-endian offset, then text up to the
 * end.
 */
#include "wire/ui_frame.h"

#include <fmt/format.h>

#include "wire/utf8.h"

namespace pellora::wire {

namespace {

Expected<Bytes> text_frame(std::string_view compact_json) {
  return encode_frame(static_cast<std::uint8_t>(FrameKind::Message),
                      std::span(reinterpret_cast<const std::uint8_t*>(compact_json.data()),
                                compact_json.size()));
}

}  // namespace

Expected<Bytes> encode_message_frame(std::string_view compact_json) {
  return text_frame(compact_json);
}

Expected<Bytes> encode_host_message_frame(std::string_view compact_json) {
  return text_frame(compact_json);
}

Expected<Bytes> encode_data_frame(std::string_view label, std::string_view session_id,
                                  std::string_view text, std::uint64_t offset) {
  // Cutting comes before the sizes are summed, and keeps each length within the single byte
  // written for it below.
  label = label.substr(0, utf8_cut_length(label, kMaxDataFrameName));
  session_id = session_id.substr(0, utf8_cut_length(session_id, kMaxDataFrameName));
  const std::size_t payload = 1 + label.size() + 1 + session_id.size() + 8 + text.size();
  // The extra 1 is the kind byte, which the frame length counts. Label "main", session "s1" and 10
  // bytes of text give 1+4+1+2+8+10 = 26, so a length of 27.
  if (payload + 1 > kMaxFrameLength) {
    return unexpected(fmt::format("a frame of {} bytes is over the 64 MiB limit", payload + 1));
  }
  Bytes frame;
  frame.reserve(kFrameHeaderSize + payload);
  frame.resize(kFrameHeaderSize);
  frame.push_back(static_cast<std::uint8_t>(label.size()));
  append_bytes(frame, label);
  frame.push_back(static_cast<std::uint8_t>(session_id.size()));
  append_bytes(frame, session_id);
  std::uint8_t le[8];
  put_u64_le(le, offset);
  frame.insert(frame.end(), le, le + 8);
  append_bytes(frame, text);
  return seal_frame(std::move(frame), static_cast<std::uint8_t>(FrameKind::Data));
}

Expected<UiFrame, FrameError> decode_frame(std::uint8_t kind, Bytes payload) {
  if (kind == static_cast<std::uint8_t>(FrameKind::Message)) {
    return UiFrame(UiMessage{std::move(payload)});
  }
  if (kind != static_cast<std::uint8_t>(FrameKind::Data)) {
    // The payload is dropped; the message readers turn this tag into their Unknown alternative.
    return UiFrame(UiMessage{Bytes(kUnknownFrameMessage.begin(), kUnknownFrameMessage.end())});
  }
  const std::uint8_t* p = payload.data();
  const std::size_t n = payload.size();
  std::size_t pos = 0;
  auto read_name = [&](std::string& out) -> std::optional<FrameError> {
    // Testing pos first keeps n - pos - 1 from wrapping. With n = 5 and pos = 0, a length byte of
    // 4 fits and 5 fails.
    if (pos >= n || p[pos] > n - pos - 1) return invalid_data_error("a truncated data frame");
    const std::size_t len = p[pos];
    if (!utf8_valid(p + pos + 1, len)) return invalid_data_error("a data frame's name is not UTF-8");
    out.assign(reinterpret_cast<const char*>(p + pos + 1), len);
    pos += 1 + len;
    return std::nullopt;
  };
  DataFrame frame;
  if (auto e = read_name(frame.label)) return unexpected(std::move(*e));
  if (auto e = read_name(frame.session_id)) return unexpected(std::move(*e));
  // Both names ended inside the payload, so pos is at most n and the subtraction cannot wrap.
  if (n - pos < 8) return unexpected(invalid_data_error("a truncated data frame"));
  frame.offset = get_u64_le(p + pos);
  pos += 8;
  if (!utf8_valid(p + pos, n - pos)) {
    return unexpected(invalid_data_error("terminal output that is not UTF-8"));
  }
  frame.text.assign(reinterpret_cast<const char*>(p + pos), n - pos);
  return UiFrame(std::move(frame));
}

}  // namespace pellora::wire
