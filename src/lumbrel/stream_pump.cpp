/*
 * Copies bytes between a TCP socket and an overlay stream with two coroutines, one for each
 * direction. Both hold the same shared state: the socket, a count of running directions and a
 * notifier. When one direction ends, it passes that end on and lowers the count while the other
 * may go on; the last one wakes pump_streams, which then closes the socket.
 */
#include "lumbrel/stream_pump.h"

#include <array>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "overlay/notifier.h"

namespace pellora::lumbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The declaration order matters: `done` takes its executor from `socket`, which must be built
// first. The plain counter relies on the coroutines not running in parallel on the socket's
// executor.
struct PumpState {
  explicit PumpState(tcp::socket s) : socket(std::move(s)), done(socket.get_executor()) {}
  tcp::socket socket;
  overlay::Notifier done;
  int running = 2;
};

asio::awaitable<void> outbound(std::shared_ptr<PumpState> st, overlay::SendStream send) {
  {
    std::array<std::uint8_t, 8192> buf;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await st->socket.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      // The target's end of data arrives as an error code (eof), so a normal end and a failure
      // leave the loop the same way.
      if (ec || n == 0) break;
      // The next read waits for this write, which keeps the buffer valid while in use and slows
      // reading to the stream's pace.
      auto w = co_await send.write({buf.data(), n});
      if (!w) break;
    }
    // Whatever ended the copy, the peer reads a clean end after the last byte.
    send.finish();
  }
  if (--st->running == 0) st->done.notify();
}

asio::awaitable<void> inbound(std::shared_ptr<PumpState> st, overlay::RecvStream recv) {
  {
    std::array<std::uint8_t, 8192> buf;
    for (;;) {
      auto n = co_await recv.read_some(buf);
      if (!n || *n == 0) break;
      boost::system::error_code ec;
      co_await asio::async_write(st->socket, asio::buffer(buf.data(), *n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Closes the sending half alone, so the target sees the end of its input and can still answer
    // through outbound. An error is ignored because the connection may already be gone.
    st->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  if (--st->running == 0) st->done.notify();
}

}  // namespace

asio::awaitable<void> pump_streams(tcp::socket socket, overlay::SendStream send, overlay::RecvStream recv) {
  auto st = std::make_shared<PumpState>(std::move(socket));
  auto ex = st->socket.get_executor();
  // Detached coroutines report no completion, so the shared counter is how their end becomes known
  // here.
  asio::co_spawn(ex, outbound(st, std::move(send)), asio::detached);
  asio::co_spawn(ex, inbound(st, std::move(recv)), asio::detached);
  while (st->running > 0) co_await st->done.wait();
  boost::system::error_code ignored;
  st->socket.close(ignored);
}

}  // namespace pellora::lumbrel
