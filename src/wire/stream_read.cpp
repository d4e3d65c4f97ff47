/*
 * Decides how a payload buffer grows and sorts read errors into an end of stream or an I/O
 * failure.
 */
#include "wire/stream_read.h"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

namespace pellora::wire::detail {

std::size_t payload_next_capacity(std::size_t have, std::size_t size) {
  const std::size_t doubled = std::max(have * 2, kPayloadReadChunk);
  // For 1 MiB the capacities are 64, 128 and 256 KiB, then the full size, since 512 KiB is half of
  // it.
  if (doubled >= size / 2) return size;
  return doubled;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof;
}

FrameError frame_read_error(const boost::system::error_code& ec) {
  if (is_end_of_stream(ec)) {
    return FrameError{FrameErrorKind::UnexpectedEof, "the stream ended inside a frame"};
  }
  return FrameError{FrameErrorKind::Io, fmt::format("reading a frame failed: {}", ec.message())};
}

}  // namespace pellora::wire::detail
