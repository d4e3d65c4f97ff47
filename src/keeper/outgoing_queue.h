#pragma once
// The frames waiting to go out on one keeper connection, and the task that writes them.
//
// Any thread may queue (session threads do so under the keeper's lock); one writer task on the
// keeper's io_context writes them in queue order. While that task is parked with nothing queued, a
// frame is sent from the queuing thread itself with a send that never waits, which spares the
// wake-up of the io_context; what the socket does not take at once is queued for the writer. The queue never blocks a sender. It is bounded in
// bytes instead: a client that stops reading while output floods would otherwise grow the keeper
// until the system kills it with every session. Past the bound the queue drops everything, closes,
// and calls its overflow handler once; the sessions' rings still hold the output for a re-attach.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "wire/frame.h"

namespace pellora::keeper {

// The most a connection may have queued and unwritten.
inline constexpr std::size_t kOutgoingCapBytes = 64 * 1024 * 1024;

class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
 public:
  explicit OutgoingQueue(boost::asio::any_io_executor executor,
                         std::size_t cap_bytes = kOutgoingCapBytes);

  // Called once, on the executor, when a push finds the queue over its bound.
  void set_overflow_handler(std::function<void()> handler);

  // Queues one encoded frame. False when the queue is closed (the frame is dropped).
  bool push(wire::Bytes frame);

  // No more frames: the writer ends once it has written what is queued.
  void close();

  // No more frames, and what is queued is dropped.
  void close_now();

  // True while frames are taken and a writer may still write them.
  bool is_open() const;

  // Writes frames to `socket` until the queue is closed and empty, or a write fails.
  boost::asio::awaitable<void> run_writer(boost::asio::local::stream_protocol::socket& socket);

  // Waits until the writer has ended.
  boost::asio::awaitable<void> writer_done();

 private:
  void wake_writer_locked();

  boost::asio::any_io_executor executor_;
  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::deque<wire::Bytes> frames_;
  std::size_t bytes_ = 0;  // queued plus being written
  bool closed_ = false;
  bool writer_waiting_ = false;
  bool writer_ended_ = false;
  int socket_fd_ = -1;  // the writer's socket while it runs
  std::function<void()> on_overflow_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer ended_;
};

}  // namespace pellora::keeper
