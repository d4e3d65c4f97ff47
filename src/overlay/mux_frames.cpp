/*
 * Turns multiplexer frames into bytes and back, for records that hold several frames end to end.
 * encode_frame appends one frame to the caller's buffer, so repeated calls on one buffer build up
 * a record, and decode_frames walks such a record through a bounds-checked Reader. The two
 * switches mirror each other field by field, so a change of layout has to be made in both.
 */
#include "overlay/mux_frames.h"

namespace pellora::overlay {

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// ok is sticky: once a read runs short, get returns 0 and has returns false from then on, so
// several fields can be read and ok tested once. at never passes b.size(), which keeps the
// subtraction in has from wrapping.
struct Reader {
  std::span<const std::uint8_t> b;
  std::size_t at = 0;
  bool ok = true;
  bool has(std::size_t n) {
    if (b.size() - at < n) ok = false;
    return ok;
  }
  std::uint64_t get(std::size_t n) {
    if (!has(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at++];
    return v;
  }
};

}  // namespace

void encode_frame(const Frame& f, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(f.type));
  put32(out, f.stream);
  switch (f.type) {
    case FrameType::open:
    case FrameType::fin:
      break;
    case FrameType::data:
      put16(out, static_cast<std::uint32_t>(f.data.size()));
      out.insert(out.end(), f.data.begin(), f.data.end());
      break;
    case FrameType::window:
    case FrameType::rst:
    case FrameType::stop:
    case FrameType::streams:
      put32(out, f.value);
      break;
    case FrameType::close: {
      put32(out, f.value);
      // A longer reason is cut here, because decode_frames gives up the whole record when the
      // length is over the limit.
      auto n = std::min(f.reason.size(), kMaxCloseReason);
      put16(out, static_cast<std::uint32_t>(n));
      out.insert(out.end(), f.reason.begin(), f.reason.begin() + static_cast<long>(n));
      break;
    }
    case FrameType::ping:
      out.push_back(f.reply ? 1 : 0);
      put32(out, static_cast<std::uint32_t>(f.opaque >> 32));
      put32(out, static_cast<std::uint32_t>(f.opaque));
      break;
  }
}

std::optional<std::vector<Frame>> decode_frames(std::span<const std::uint8_t> record) {
  std::vector<Frame> frames;
  Reader r{record};
  while (r.ok && r.at < record.size()) {
    Frame f;
    auto type = r.get(1);
    f.stream = static_cast<std::uint32_t>(r.get(4));
    if (!r.ok) return std::nullopt;
    // Switching on the raw number turns away unknown types, such as 0 or 10, before the cast to
    // FrameType below.
    switch (type) {
      case 1: case 4:
        break;
      case 2: {
        auto n = r.get(2);
        // If the length field itself ran short, n is 0 but has(0) still returns false, because ok
        // is already down.
        if (n > kMaxDataFrame || !r.has(n)) return std::nullopt;
        f.data.assign(record.begin() + static_cast<long>(r.at),
                      record.begin() + static_cast<long>(r.at + n));
        r.at += n;
        break;
      }
      case 3: case 5: case 6: case 9:
        f.value = static_cast<std::uint32_t>(r.get(4));
        break;
      case 7: {
        f.value = static_cast<std::uint32_t>(r.get(4));
        auto n = r.get(2);
        if (n > kMaxCloseReason || !r.has(n)) return std::nullopt;
        f.reason.assign(reinterpret_cast<const char*>(record.data() + r.at), n);
        r.at += n;
        break;
      }
      case 8: {
        auto flag = r.get(1);
        if (flag > 1) return std::nullopt;
        f.reply = flag == 1;
        f.opaque = r.get(8);
        break;
      }
      default:
        return std::nullopt;
    }
    // Catches the fixed-size fields that ran short above, where get returned 0 in place of a
    // value.
    if (!r.ok) return std::nullopt;
    f.type = static_cast<FrameType>(type);
    frames.push_back(std::move(f));
  }
  if (!r.ok) return std::nullopt;
  return frames;
}

}  // namespace pellora::overlay
