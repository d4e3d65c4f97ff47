/*
 * Carries frames from many threads to one socket in the order they were pushed. A push either
 * sends directly, when the writer is parked and nothing is queued, or appends to the deque and
 * wakes the writer coroutine, which writes in batches. One mutex guards the deque, the byte count
 * and the flags, and it is not held across a co_await. Two timers serve as events: one wakes the
 * writer, the other announces its end.
 */
#include "keeper/outgoing_queue.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "common/latency_trace.h"

namespace pellora::keeper {

namespace asio = boost::asio;

OutgoingQueue::OutgoingQueue(asio::any_io_executor executor, std::size_t cap_bytes)
    : executor_(executor), cap_(cap_bytes), wake_(executor), ended_(executor) {
  // With the expiry at the far end of time, a wait on either timer ends by cancellation, not by
  // time passing.
  wake_.expires_at(asio::steady_timer::time_point::max());
  ended_.expires_at(asio::steady_timer::time_point::max());
}

void OutgoingQueue::set_overflow_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_overflow_ = std::move(handler);
}

void OutgoingQueue::wake_writer_locked() {
  // Clearing the flag gives one wake per park, and makes later pushes queue behind this frame
  // instead of overtaking it with a direct send.
  if (!writer_waiting_) return;
  writer_waiting_ = false;
  // Timers belong to the executor's thread; wake the writer from there.
  asio::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
}

bool OutgoingQueue::push(wire::Bytes frame) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // The count includes the batch being written: with a cap of 100 and 60 bytes in flight, a
  // 41-byte frame overflows and a 40-byte one fits.
  if (bytes_ + frame.size() > cap_) {
    closed_ = true;
    frames_.clear();
    wake_writer_locked();
    // Posted, not called, because the pushing thread holds this mutex and perhaps the keeper's
    // lock. The exchange empties the handler, so it cannot run twice.
    if (on_overflow_) asio::post(executor_, std::exchange(on_overflow_, nullptr));
    return false;
  }
  if (writer_waiting_ && frames_.empty() && socket_fd_ >= 0) {
    // Nothing is queued and no write is in flight: the frame goes out from here.
    std::size_t sent = 0;
    while (sent < frame.size()) {
      ssize_t n = ::send(socket_fd_, frame.data() + sent, frame.size() - sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // full, or failed: the writer takes the rest and sees any failure itself
    }
    if (sent == frame.size()) {
      trace::latency_mark("keeper.output_written");
      return true;
    }
    // Keep only the unsent tail: if 4 of 10 bytes went out, the writer must send the other 6, or
    // the peer would see bytes repeated inside a frame.
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sent));
  }
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  wake_writer_locked();
  return true;
}

void OutgoingQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_writer_locked();
}

void OutgoingQueue::close_now() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  frames_.clear();
  wake_writer_locked();
}

bool OutgoingQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return !closed_ && !writer_ended_;
}

asio::awaitable<void> OutgoingQueue::run_writer(asio::local::stream_protocol::socket& socket) {
  auto self = shared_from_this();
  std::vector<wire::Bytes> batch;
  std::vector<asio::const_buffer> buffers;
  {
    std::lock_guard lock(mutex_);
    socket_fd_ = socket.native_handle();
  }
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      if (frames_.empty()) {
        if (closed_) break;
        // Set under the same lock as the empty check, so a push cannot slip between them without
        // seeing that a wake is needed.
        writer_waiting_ = true;
        wait = true;
      } else {
        batch.clear();
        while (!frames_.empty() && batch.size() < 64) {
          batch.push_back(std::move(frames_.front()));
          frames_.pop_front();
        }
      }
    }
    if (wait) {
      boost::system::error_code ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      wake_.expires_at(asio::steady_timer::time_point::max());
      continue;
    }
    buffers.clear();
    std::size_t written = 0;
    for (const auto& f : batch) {
      buffers.emplace_back(asio::buffer(f));
      written += f.size();
    }
    boost::system::error_code ec;
    co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
    trace::latency_mark("keeper.output_written");
    std::lock_guard lock(mutex_);
    bytes_ -= written;
    if (ec) {
      closed_ = true;
      frames_.clear();
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    writer_ended_ = true;
    writer_waiting_ = false;
    // From here a push can no longer send on a descriptor that the socket's owner may close.
    socket_fd_ = -1;
  }
  ended_.cancel();
}

asio::awaitable<void> OutgoingQueue::writer_done() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (writer_ended_) co_return;
  }
  boost::system::error_code ignored;
  co_await ended_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace pellora::keeper
