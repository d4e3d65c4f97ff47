#pragma once
// A stream layer under a device's WebSocket that refuses any frame from the device longer than a
// limit. Beast limits whole messages only (and reads a frame's payload as it comes), so this layer
// follows the frame headers in the bytes it passes up and fails the read that brings a header whose
// payload length is over the limit; the WebSocket then ends with that error. Writes pass through,
// and a hook learns of each that put bytes on the way (the device is reading while a long frame
// goes).
//
// Put it in place after the HTTP upgrade request was read: every byte it sees is a frame byte.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pellora::devices {

// Follows WebSocket frames through the bytes of one direction: header, extended length, mask key,
// payload. Fails for good at the first header whose payload length is over the limit.
class FrameLengthScanner {
 public:
  explicit FrameLengthScanner(std::uint64_t frame_max) : frame_max_(frame_max) {}
  // False once a frame over the limit was seen (at this call or before).
  bool feed(const unsigned char* bytes, std::size_t n);
  bool failed() const { return failed_; }

 private:
  std::uint64_t frame_max_;
  unsigned char header_[14] = {};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t payload_left_ = 0;
  bool failed_ = false;
};

// The error of a read that brought a frame over the limit.
boost::system::error_code frame_too_long_error();

template <class Next>
class FrameLimitStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  FrameLimitStream(Next next, std::uint64_t frame_max)
      : next_(std::move(next)), scanner_(frame_max) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers, false}, handler, next_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers, false}, handler, next_);
  }

  // Runs after each write that took bytes, on the stream's executor.
  void on_written(std::function<void()> hook) { written_hook_ = std::move(hook); }

 private:
  template <class ConstBuffers>
  struct WriteOp {
    FrameLimitStream& stream;
    ConstBuffers buffers;
    bool started;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (n > 0 && stream.written_hook_) stream.written_hook_();
      self.complete(ec, n);
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    FrameLimitStream& stream;
    MutableBuffers buffers;
    bool started;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        stream.next_.async_read_some(buffers, std::move(self));
        return;
      }
      if (!ec && !stream.scan(buffers, n)) ec = frame_too_long_error();
      self.complete(ec, n);
    }
  };

  template <class MutableBuffers>
  bool scan(const MutableBuffers& buffers, std::size_t n) {
    bool ok = !scanner_.failed();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         ok && n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      const std::size_t take = b.size() < n ? b.size() : n;
      ok = scanner_.feed(static_cast<const unsigned char*>(b.data()), take);
      n -= take;
    }
    return ok;
  }

  Next next_;
  FrameLengthScanner scanner_;
  std::function<void()> written_hook_;
};

// The WebSocket's closing handshake tears down the layer below.
template <class Next>
void teardown(boost::beast::role_type role, FrameLimitStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<Next>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace pellora::devices
