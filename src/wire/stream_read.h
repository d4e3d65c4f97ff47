#pragma once
// Exact reads from an asynchronous stream for the frame readers: each asks for exactly the bytes it
// needs, so nothing is read ahead of the frame in hand.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "wire/frame.h"

namespace pellora::wire::detail {

// Reads exactly `size` bytes into `data`; the error code is empty on success and
// boost::asio::error::eof when the stream ended first.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_exactly(Stream& stream, void* data,
                                                               std::size_t size) {
  boost::system::error_code ec;
  if (size == 0) co_return ec;
  co_await boost::asio::async_read(stream, boost::asio::buffer(data, size),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// A frame's payload is read in pieces of at most this size.
inline constexpr std::size_t kPayloadReadChunk = 64 * 1024;

// The capacity a payload buffer of `have` bytes of capacity grows to on its way to `size`: twice as
// much (at least one piece), or straight the whole size once that would reach half of it, so that a
// large payload is copied into its final buffer once.
std::size_t payload_next_capacity(std::size_t have, std::size_t size);

template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_payload_rest(Stream& stream, Bytes& payload,
                                                                    std::size_t size);

// Reads exactly `size` bytes into `payload` (emptied first). The buffer grows as the bytes arrive,
// so a peer that announces a large frame and sends little of it holds little memory.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_payload(Stream& stream, Bytes& payload,
                                                               std::size_t size) {
  payload.clear();
  if (size <= kPayloadReadChunk) payload.reserve(size);
  co_return co_await read_payload_rest(stream, payload, size);
}

// The same, for a payload whose first bytes are already in `payload`: reads the rest, growing the
// buffer the same way.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_payload_rest(Stream& stream, Bytes& payload,
                                                                    std::size_t size) {
  boost::system::error_code ec;
  while (payload.size() < size) {
    const std::size_t have = payload.size();
    if (have == payload.capacity()) payload.reserve(payload_next_capacity(have, size));
    const std::size_t piece = std::min({size - have, kPayloadReadChunk, payload.capacity() - have});
    payload.resize(have + piece);
    ec = co_await read_exactly(stream, payload.data() + have, piece);
    if (ec) co_return ec;
  }
  co_return ec;
}

bool is_end_of_stream(const boost::system::error_code& ec);

// The error of a failed read inside a frame: an end of stream is UnexpectedEof, anything else Io.
FrameError frame_read_error(const boost::system::error_code& ec);

}  // namespace pellora::wire::detail
