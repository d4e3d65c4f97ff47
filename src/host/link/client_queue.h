#pragma once
// The queue of frames for one linked desktop app: any thread sends, one writer task on the host
// runtime takes them in order and writes them to the app's socket.
//
// The queue counts the bytes that are queued or being written. A frame offered while that count is
// at or above the queue's cap, and nothing of it has been written for the stall time, is refused,
// and the queue closes for good: an app that stopped reading while keeping its socket would
// otherwise make the host hold all its output. An app that reads more slowly than its sessions
// write (a page drawing a long `cat`) is still reading, so its frames are taken past the cap. The
// first refusal runs the overflow hook once (the connection logs it and shuts its socket down). A
// frame offered below the cap is always taken, so the largest frame fits.
//
// The queue closes when its last sender goes; the writer then writes what is left and sees the end.
// When the writer goes (its receiver dropped), later sends fail.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/unique_fd.h"
#include "wire/frame.h"

namespace pellora::host {

// The cap on the bytes a linked app may leave unread while it reads nothing.
inline constexpr std::size_t kClientQueueCap = std::size_t{64} << 20;
// How long a writer may go without writing a byte of what waits before its app counts as stopped.
inline constexpr std::chrono::milliseconds kClientQueueStall{500};

using ClientClock = std::function<std::chrono::steady_clock::time_point()>;

// One frame for the app, with an optional signal given once it has been written.
struct ClientItem {
  wire::Bytes bytes;
  std::optional<std::promise<void>> done;
};

namespace client_queue_detail {

class BatchWaiter {
 public:
  virtual ~BatchWaiter() = default;
  virtual void complete(std::vector<ClientItem> items) = 0;
};

// A writer waiting for items. It keeps the writer's context running while it waits (nothing else
// may be pending there), and completes on that context, never on the sender's thread.
template <class Handler>
class HandlerBatchWaiter final : public BatchWaiter {
 public:
  explicit HandlerBatchWaiter(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}
  void complete(std::vector<ClientItem> items) override {
    boost::asio::post(work_, [h = std::move(handler_), items = std::move(items)]() mutable {
      std::move(h)(std::move(items));
    });
  }

 private:
  using Tracked = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const boost::asio::associated_executor_t<Handler>&>(),
      boost::asio::execution::outstanding_work.tracked))>;
  Handler handler_;
  Tracked work_;
};

struct Core {
  std::mutex mutex;
  std::deque<ClientItem> items;
  std::size_t waiting_bytes = 0;  // queued or being written
  std::size_t cap = kClientQueueCap;
  std::chrono::milliseconds stall = kClientQueueStall;
  ClientClock now;
  // When the writer last wrote a byte, or when bytes began to wait after none did.
  std::chrono::steady_clock::time_point last_progress;
  std::size_t senders = 0;
  bool closed = false;  // no more sends: last sender gone, or overflow
  bool overflowed = false;
  bool receiver_gone = false;
  std::unique_ptr<BatchWaiter> waiter;
  std::function<void(std::size_t waiting_bytes)> on_overflow;
  // A second handle on the app's socket, for small frames sent while the writer waits idle.
  platform::UniqueFd direct;

  // Sends the front of `frame` straight into the socket when the writer waits with nothing
  // queued (the lock is held, and the frame is small and carries no signal); true when all of it
  // went. What did not go is left in `frame`, for the writer to send next.
  bool send_now(wire::Bytes& frame);

  // Takes every queued item (the lock is held).
  std::vector<ClientItem> take_all();
};

}  // namespace client_queue_detail

// A sending end; copies count as senders.
class ClientSender {
 public:
  ClientSender() = default;
  explicit ClientSender(std::shared_ptr<client_queue_detail::Core> core);
  ClientSender(const ClientSender& other);
  ClientSender(ClientSender&& other) noexcept;
  ClientSender& operator=(ClientSender other) noexcept;
  ~ClientSender();

  explicit operator bool() const { return core_ != nullptr; }

  // Queues one frame; false when the queue is closed, its writer is gone, or the cap is reached
  // (which closes it). A refused item's signal is dropped without being given.
  bool send(wire::Bytes frame, std::optional<std::promise<void>> done = std::nullopt) const;

  // The bytes queued or being written.
  std::size_t waiting_bytes() const;

  // Drops this sending end.
  void reset();

 private:
  std::shared_ptr<client_queue_detail::Core> core_;
};

// The writer's end.
class ClientReceiver {
 public:
  ClientReceiver() = default;
  explicit ClientReceiver(std::shared_ptr<client_queue_detail::Core> core) : core_(std::move(core)) {}
  ClientReceiver(ClientReceiver&&) noexcept = default;
  ClientReceiver& operator=(ClientReceiver&& other) noexcept;
  ClientReceiver(const ClientReceiver&) = delete;
  ClientReceiver& operator=(const ClientReceiver&) = delete;
  ~ClientReceiver();

  // Every item queued by now, in order, waiting for at least one; empty once the queue has closed
  // and nothing is left.
  template <class Token>
  auto async_next(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::vector<ClientItem>)>(
        [core = core_](auto handler) {
          using H = decltype(handler);
          std::unique_lock lock(core->mutex);
          if (core->items.empty() && !core->closed) {
            core->waiter = std::make_unique<client_queue_detail::HandlerBatchWaiter<H>>(
                std::move(handler));
            return;
          }
          auto items = core->take_all();
          lock.unlock();
          client_queue_detail::HandlerBatchWaiter<H>(std::move(handler)).complete(std::move(items));
        },
        token);
  }
  boost::asio::awaitable<std::vector<ClientItem>> next() {
    co_return co_await async_next(boost::asio::use_awaitable);
  }

  // Every item queued by now, without waiting.
  std::vector<ClientItem> try_take();

  // Reports that `bytes` of the taken items have been written (also part of a batch, as the
  // write goes: the app is reading).
  void written(std::size_t bytes);

  // Lets senders write a small frame into `socket_fd` themselves while this writer waits with
  // nothing queued (one thread hand-off less for a key's echo). The queue keeps its own handle on
  // the socket until the writer's end goes.
  void send_directly_to(int socket_fd);

 private:
  std::shared_ptr<client_queue_detail::Core> core_;
};

// A new queue with the given cap and stall time; `on_overflow` runs once, on the thread of the
// refused send, without the queue's lock, with the bytes waiting at that moment. `now` (empty: the
// steady clock) times the stall.
std::pair<ClientSender, ClientReceiver> client_queue_new(
    std::size_t cap = kClientQueueCap, std::function<void(std::size_t)> on_overflow = {},
    std::chrono::milliseconds stall = kClientQueueStall, ClientClock now = {});

}  // namespace pellora::host
