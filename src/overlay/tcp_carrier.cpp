/*
 * Moves length-prefixed records over one socket with two coroutines: read_loop hands each record
 * to on_record_, and write_loop drains queue_ in batches. They meet in backlog_, which send_record
 * raises and a finished write lowers; while it is over the bound, reading pauses and stall_ runs.
 * The loops and the timers all finish through end(), which reports the first reason once. Nothing
 * here locks, so calls must not overlap the handlers of the socket's executor.
 */
#include "overlay/tcp_carrier.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pellora::overlay {

namespace asio = boost::asio;

std::shared_ptr<TcpCarrier> TcpCarrier::create(asio::ip::tcp::socket socket, BacklogLimits limits) {
  return std::shared_ptr<TcpCarrier>(new TcpCarrier(std::move(socket), limits));
}

TcpCarrier::TcpCarrier(asio::ip::tcp::socket socket, BacklogLimits limits)
    : socket_(std::move(socket)),
      backlog_(limits),
      queued_(socket_.get_executor()),
      drained_(socket_.get_executor()),
      stall_(socket_.get_executor()) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
}

// The callbacks are stored before the loops are spawned, so that a loop that fails at once still
// finds on_closed_ to report to.
void TcpCarrier::start(OnRecord on_record, OnClosed on_closed) {
  on_record_ = std::move(on_record);
  on_closed_ = std::move(on_closed);
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), [self] { return self->read_loop(); }, asio::detached);
  asio::co_spawn(socket_.get_executor(), [self] { return self->write_loop(); }, asio::detached);
}

void TcpCarrier::send_record(std::vector<std::uint8_t> record) {
  // A record that is too long, or that comes after close(), is dropped without telling the caller.
  if (ended_ || closing_ || record.size() > kMaxRecord) return;
  bool was_over = backlog_.over();
  backlog_.add(queued_cost(record.size()), std::chrono::steady_clock::now());
  queue_.push_back(std::move(record));
  queued_.notify();
  // Only the crossing arms the timer: further records while over the bound leave over_since_, and
  // with it the deadline, unchanged.
  if (!was_over && backlog_.over()) watch_backlog();
}

void TcpCarrier::watch_backlog() {
  auto when = backlog_.deadline();
  if (!when || ended_) return;
  stall_.expires_at(*when);
  std::weak_ptr<TcpCarrier> weak = shared_from_this();
  stall_.async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_) return;
    if (self->backlog_.overdue(std::chrono::steady_clock::now())) {
      self->end("the peer stopped reading");
    } else {
      self->watch_backlog();  // it drained and went past the bound again since
    }
  });
}

void TcpCarrier::close() {
  if (ended_ || closing_) return;
  closing_ = true;
  queued_.notify();
  // What is queued gets the grace to leave; a peer that takes none of it cannot hold the socket.
  stall_.expires_after(backlog_.limits().grace);
  // Setting the new expiry cancelled a pending backlog wait, whose handler leaves on the error.
  // send_record refuses once closing_ is set, so it does not arm that wait again.
  std::weak_ptr<TcpCarrier> weak = shared_from_this();
  stall_.async_wait([weak](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->end("the connection was closed");
  });
}

void TcpCarrier::end(std::string reason) {
  if (ended_) return;
  ended_ = true;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  stall_.cancel();
  // Both loops are woken to see ended_; one left waiting on its notifier would keep the carrier
  // alive through its self.
  queued_.notify();
  drained_.notify();
  if (on_closed_) {
    // Moved out first so that the callback runs once, and called last because it may release the
    // carrier's owner.
    auto cb = std::move(on_closed_);
    on_record_ = nullptr;
    cb(std::move(reason));
  }
}

asio::awaitable<void> TcpCarrier::read_loop() {
  auto self = shared_from_this();
  std::array<std::uint8_t, 2> head;
  while (!ended_) {
    // Past the bound each record read could only queue more for a peer that does not take it.
    while (backlog_.over() && !ended_) co_await drained_.wait();
    // The wait above also returns when end() wakes it, and the socket is closed by then.
    if (ended_) break;
    boost::system::error_code ec;
    co_await asio::async_read(socket_, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Bytes 0x01 0x2C give 256 + 44 = 300. A length of 0 gives an empty record, which is still
    // delivered.
    std::size_t n = (std::size_t(head[0]) << 8) | head[1];
    std::vector<std::uint8_t> record(n);
    co_await asio::async_read(socket_, asio::buffer(record), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ended_) break;
    if (on_record_) on_record_(std::move(record));
  }
  end("the direct connection ended");
}

asio::awaitable<void> TcpCarrier::write_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> batch;
  while (!ended_) {
    if (queue_.empty()) {
      // Checked only with the queue empty, so records queued before close() are written first.
      if (closing_) break;
      co_await queued_.wait();
      continue;
    }
    batch.clear();
    // The cost leaves backlog_ only after the write, so bytes in flight still count. Three records
    // of 100 bytes make a batch of 306 bytes and a cost of 3 * 164 = 492. The size is tested
    // before each record, so a batch can pass 256 KiB by part of its last one.
    std::size_t batch_cost = 0;
    // Several queued records go out in one write.
    while (!queue_.empty() && batch.size() < 256 * 1024) {
      auto& r = queue_.front();
      batch.push_back(static_cast<std::uint8_t>(r.size() >> 8));
      batch.push_back(static_cast<std::uint8_t>(r.size()));
      batch.insert(batch.end(), r.begin(), r.end());
      batch_cost += queued_cost(r.size());
      queue_.pop_front();
    }
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      end("the direct connection failed");
      co_return;
    }
    bool was_over = backlog_.over();
    backlog_.remove(batch_cost);
    if (was_over && !backlog_.over()) drained_.notify();
  }
  end("the connection was closed");
}

}  // namespace pellora::overlay
