#pragma once
// Frames read through a buffer of the reader's own: each read of the socket takes whatever is there
// (several small frames, or the start of one), and a frame whose bytes are all in hand is handed out
// without touching the socket. A read that finds nothing waits for the socket to turn readable and
// tries again. The read itself is made on the calling thread: on an io_context run by many threads
// a read that completed at once would otherwise be queued as a completion for whichever thread the
// context wakes, a thread hand-off for every frame a peer sends.
//
// Frames larger than the buffer have their payload read into a buffer of their own that grows as the
// bytes arrive (see read_payload), so a peer that announces a large frame and sends little of it
// holds little memory, and a whole 64 MiB frame costs one large allocation.
//
// The socket is put in non-blocking mode for its synchronous reads; its asynchronous operations are
// not affected.

#include "wire/stream_read.h"  // first: it includes <utility> ahead of Boost.Asio

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>

#include "platform/expected.h"
#include "wire/frame.h"

namespace pellora::wire {

// A frame as it came: its kind byte and payload.
struct RawFrame {
  std::uint8_t kind = 0;
  Bytes payload;
};

// What a length field outside 1 to 64 MiB reads as; each pipe words it its own way.
using BadLengthError = FrameError (*)(std::uint32_t length);

template <class Socket>
class BufferedFrameReader {
 public:
  // The most bytes a read asks for, and the largest frame read whole into the buffer.
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit BufferedFrameReader(Socket& socket) : socket_(socket) {}
  BufferedFrameReader(const BufferedFrameReader&) = delete;
  BufferedFrameReader& operator=(const BufferedFrameReader&) = delete;

  // The next frame. No frame when the stream ended cleanly with fewer than the 4 bytes of a length
  // field after the last frame; UnexpectedEof when it ended later inside a frame; `bad_length` for a
  // length outside 1 to 64 MiB; over_limit_error above `limit`; Io when the socket fails.
  boost::asio::awaitable<Expected<std::optional<RawFrame>, FrameError>> next(
      BadLengthError bad_length, std::uint32_t limit = kMaxFrameLength) {
    using Result = Expected<std::optional<RawFrame>, FrameError>;
    for (;;) {
      const std::size_t have = end_ - start_;
      if (have >= 4) {
        const std::uint32_t length = get_u32_le(buffer_.data() + start_);
        if (length < 1 || length > kMaxFrameLength) co_return Result(unexpected(bad_length(length)));
        if (length > limit) co_return Result(unexpected(over_limit_error(length, limit)));
        const std::size_t whole = 4 + static_cast<std::size_t>(length);
        if (have >= whole) {
          RawFrame frame;
          frame.kind = buffer_[start_ + 4];
          const auto* first = buffer_.data() + start_ + kFrameHeaderSize;
          frame.payload.assign(first, first + (length - 1));
          consume(whole);
          co_return Result(std::optional<RawFrame>(std::move(frame)));
        }
        if (whole > kBufferSize && have >= kFrameHeaderSize) {
          co_return co_await read_large(length);
        }
      }
      // Room for the next read: what is in hand moves to the front.
      if (buffer_.empty()) buffer_.resize(kBufferSize);
      if (start_ > 0 && end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + start_, have);
        start_ = 0;
        end_ = have;
      }
      boost::system::error_code ec;
      const std::size_t got = read_now(ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        co_await socket_.async_wait(Socket::wait_read,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
        continue;
      }
      if (ec == boost::asio::error::interrupted) continue;
      if (detail::is_end_of_stream(ec)) {
        if (end_ - start_ < 4) co_return Result(std::optional<RawFrame>());
        co_return Result(unexpected(detail::frame_read_error(ec)));
      }
      if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
      end_ += got;
    }
  }

  // Bytes read and not yet handed out as part of a frame.
  std::size_t buffered() const { return end_ - start_; }

 private:
  std::size_t read_now(boost::system::error_code& ec) {
    if (!non_blocking_) {
      socket_.non_blocking(true, ec);
      if (ec) return 0;
      non_blocking_ = true;
    }
    return socket_.read_some(boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_), ec);
  }

  void consume(std::size_t count) {
    start_ += count;
    if (start_ == end_) start_ = end_ = 0;
  }

  // A frame larger than the buffer: the payload in hand starts a buffer of its own, the rest is read
  // straight into it as it arrives.
  boost::asio::awaitable<Expected<std::optional<RawFrame>, FrameError>> read_large(
      std::uint32_t length) {
    using Result = Expected<std::optional<RawFrame>, FrameError>;
    const std::size_t size = length - 1;
    RawFrame frame;
    frame.kind = buffer_[start_ + 4];
    const std::size_t in_hand = end_ - start_ - kFrameHeaderSize;  // less than `size`
    frame.payload.reserve(detail::payload_next_capacity(0, size));
    const auto* first = buffer_.data() + start_ + kFrameHeaderSize;
    frame.payload.assign(first, first + in_hand);
    consume(end_ - start_);
    auto ec = co_await detail::read_payload_rest(socket_, frame.payload, size);
    if (ec) co_return Result(unexpected(detail::frame_read_error(ec)));
    co_return Result(std::optional<RawFrame>(std::move(frame)));
  }

  Socket& socket_;
  std::vector<std::uint8_t> buffer_;  // [start_, end_) read and not yet handed out
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool non_blocking_ = false;
};

}  // namespace pellora::wire
