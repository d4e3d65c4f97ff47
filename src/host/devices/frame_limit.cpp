/*
 * Finds frame boundaries in a byte stream cut at arbitrary points, keeping a partial header or the
 * payload still to skip between calls.
 */
#include "host/devices/frame_limit.h"

#include <boost/system/error_code.hpp>

namespace pellora::devices {

bool FrameLengthScanner::feed(const unsigned char* bytes, std::size_t n) {
  std::size_t i = 0;
  while (!failed_ && i < n) {
    if (payload_left_ > 0) {
      const std::uint64_t skip = payload_left_ < n - i ? payload_left_ : n - i;
      payload_left_ -= skip;
      i += static_cast<std::size_t>(skip);
      continue;
    }
    header_[have_++] = bytes[i++];
    if (have_ == 2) {
      const unsigned len7 = header_[1] & 0x7F;
      // A masked frame with length code 126 needs 2 + 2 + 4 = 8 header bytes; code 127 gives the
      // largest, 2 + 8 + 4 = 14, which fills header_.
      need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
    }
    if (have_ < 2 || have_ < need_) continue;
    std::uint64_t length = header_[1] & 0x7F;
    if (length == 126) {
      length = (std::uint64_t{header_[2]} << 8) | header_[3];
    } else if (length == 127) {
      length = 0;
      for (int k = 2; k < 10; ++k) length = (length << 8) | header_[k];
    }
    // Judged once the header is complete, before any payload byte is skipped; a length equal to
    // the limit passes.
    if (length > frame_max_) {
      failed_ = true;
      break;
    }
    payload_left_ = length;
    have_ = 0;
    need_ = 2;
  }
  return !failed_;
}

boost::system::error_code frame_too_long_error() {
  return boost::system::errc::make_error_code(boost::system::errc::message_size);
}

}  // namespace pellora::devices
