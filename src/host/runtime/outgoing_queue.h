#pragma once
// The outgoing queue of one linked peer (a desktop app on the UI socket, a device on its WebSocket):
// any thread sends, one writer task on the host runtime takes what waits, in order, and writes it.
//
// The queue counts the bytes that are queued or being written. An item offered while that count is
// at or above the queue's cap, and nothing of it has been written for the stall time, is refused,
// and the queue closes for good: a peer that stopped reading while keeping its socket would
// otherwise make the host hold all its output. A peer that reads more slowly than its sessions
// write (a page drawing a long `cat`, a phone on a slow network) is still reading, so its items are
// taken past the cap. The first refusal runs the overflow hook once (the connection logs it and
// shuts its socket down). An item offered below the cap is always taken, so the largest item fits.
//
// The queue closes when its last sender goes, or when a sender asks for the close; the writer then
// writes what is left and sees the end. When the writer goes (its receiver dropped), later sends
// fail.
//
// `Payload` is a contiguous byte container (`std::vector<std::uint8_t>`, `std::string`).

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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

namespace pellora::host {

// The cap on the bytes a linked peer may leave unread while it reads nothing.
inline constexpr std::size_t kOutgoingQueueCap = std::size_t{64} << 20;
// How long a writer may go without writing a byte of what waits before its peer counts as stopped.
inline constexpr std::chrono::milliseconds kOutgoingQueueStall{500};

using OutgoingClock = std::function<std::chrono::steady_clock::time_point()>;

// One item for the peer, with an optional signal given once it has been written.
template <class Payload>
struct OutgoingItem {
  Payload bytes;
  std::optional<std::promise<void>> done;
};

namespace outgoing_queue_detail {

// Items up to this size fit the socket's buffer of a reading peer and go whole or in two parts.
inline constexpr std::size_t kSendNowMaxBytes = 4096;

// Sends what it can of the bytes into the socket without waiting; the count sent (0 when the
// socket is full or failing).
std::size_t send_without_waiting(int fd, const void* data, std::size_t size);

// A second handle on the socket; invalid when it cannot be made.
platform::UniqueFd socket_handle_copy(int fd);

template <class Payload>
class BatchWaiter {
 public:
  virtual ~BatchWaiter() = default;
  virtual void complete(std::vector<OutgoingItem<Payload>> items) = 0;
};

// A writer waiting for items. It keeps the writer's context running while it waits (nothing else
// may be pending there), and completes on that context, never on the sender's thread.
template <class Payload, class Handler>
class HandlerBatchWaiter final : public BatchWaiter<Payload> {
 public:
  explicit HandlerBatchWaiter(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}
  void complete(std::vector<OutgoingItem<Payload>> items) override {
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

template <class Payload>
struct Core {
  using Item = OutgoingItem<Payload>;

  std::mutex mutex;
  std::deque<Item> items;
  std::size_t waiting_bytes = 0;  // queued or being written
  std::size_t cap = kOutgoingQueueCap;
  std::chrono::milliseconds stall = kOutgoingQueueStall;
  OutgoingClock now;
  // When the writer last wrote a byte, or when bytes began to wait after none did.
  std::chrono::steady_clock::time_point last_progress;
  std::size_t senders = 0;
  bool closed = false;  // no more sends: last sender gone, a close asked for, or overflow
  bool close_asked = false;
  bool overflowed = false;
  bool receiver_gone = false;
  std::unique_ptr<BatchWaiter<Payload>> waiter;
  std::function<void(std::size_t waiting_bytes)> on_overflow;
  // A second handle on the peer's socket, for small items sent while the writer waits idle, and
  // what runs after each such item (under the lock).
  platform::UniqueFd direct;
  std::function<void()> on_sent_directly;

  // Takes every queued item (the lock is held).
  std::vector<Item> take_all() {
    std::vector<Item> out;
    out.reserve(items.size());
    while (!items.empty()) {
      out.push_back(std::move(items.front()));
      items.pop_front();
    }
    return out;
  }

  // Sends the front of `bytes` straight into the socket when the writer waits with nothing queued
  // (the lock is held, and the item is small and carries no signal); true when all of it went.
  // What did not go is left in `bytes`, for the writer to send next.
  bool send_now(Payload& bytes) {
    if (!waiter || !items.empty() || !direct || bytes.size() > kSendNowMaxBytes) return false;
    const std::size_t sent = send_without_waiting(direct.get(), bytes.data(), bytes.size());
    if (sent == bytes.size()) return true;
    // Full or failing: the writer sends what is left and meets any failure itself.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    return false;
  }

  // Wakes a waiting writer with what is queued (the lock is released first).
  void wake(std::unique_lock<std::mutex>& lock) {
    if (!waiter) return;
    auto w = std::move(waiter);
    auto taken = take_all();
    lock.unlock();
    w->complete(std::move(taken));
  }

  // Closes for every sender and wakes the writer (the lock is held, and released).
  void close(std::unique_lock<std::mutex>& lock) {
    closed = true;
    wake(lock);
  }
};

}  // namespace outgoing_queue_detail

// A sending end; copies count as senders.
template <class Payload>
class OutgoingSender {
  using Core = outgoing_queue_detail::Core<Payload>;

 public:
  OutgoingSender() = default;
  explicit OutgoingSender(std::shared_ptr<Core> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  OutgoingSender(const OutgoingSender& other) : OutgoingSender(other.core_) {}
  OutgoingSender(OutgoingSender&& other) noexcept : core_(std::move(other.core_)) {}
  OutgoingSender& operator=(OutgoingSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~OutgoingSender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Queues one item; false when the queue is closed, its writer is gone, or the cap is reached
  // by a peer that stopped reading (which closes it). A refused item's signal is dropped without
  // being given.
  bool send(Payload bytes, std::optional<std::promise<void>> done = std::nullopt) const {
    if (!core_) return false;
    Core& c = *core_;
    std::unique_lock lock(c.mutex);
    if (c.closed || c.receiver_gone) return false;
    if (c.waiting_bytes >= c.cap && c.now() - c.last_progress >= c.stall) {
      c.overflowed = true;
      const std::size_t waiting = c.waiting_bytes;
      auto hook = std::move(c.on_overflow);
      c.on_overflow = nullptr;
      c.close(lock);
      if (lock.owns_lock()) lock.unlock();
      if (hook) hook(waiting);
      return false;
    }
    if (!done && c.send_now(bytes)) {
      if (c.on_sent_directly) c.on_sent_directly();
      return true;
    }
    if (c.waiting_bytes == 0) c.last_progress = c.now();
    c.waiting_bytes += bytes.size();
    c.items.push_back({std::move(bytes), std::move(done)});
    c.wake(lock);
    return true;
  }

  // Closes the queue for every sender: the writer writes what is already queued, then sees the
  // end with `close_asked()` true. Nothing when it is closed already.
  void close() const {
    if (!core_) return;
    std::unique_lock lock(core_->mutex);
    if (core_->closed) return;
    core_->close_asked = true;
    core_->close(lock);
  }

  // Closes the queue for every sender and drops what waits: the writer sees the end at its next
  // take.
  void discard() const {
    if (!core_) return;
    std::deque<typename Core::Item> dropped;
    std::unique_lock lock(core_->mutex);
    dropped.swap(core_->items);
    core_->waiting_bytes = 0;
    core_->close(lock);
  }

  // The bytes queued or being written.
  std::size_t waiting_bytes() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->waiting_bytes;
  }

  // Drops this sending end.
  void reset() {
    if (!core_) return;
    auto core = std::move(core_);
    std::unique_lock lock(core->mutex);
    if (--core->senders == 0) core->close(lock);
  }

 private:
  std::shared_ptr<Core> core_;
};

// The writer's end.
template <class Payload>
class OutgoingReceiver {
  using Core = outgoing_queue_detail::Core<Payload>;
  using Item = OutgoingItem<Payload>;

 public:
  OutgoingReceiver() = default;
  explicit OutgoingReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
  OutgoingReceiver& operator=(OutgoingReceiver&& other) noexcept {
    if (this != &other) {
      OutgoingReceiver old(std::move(*this));
      core_ = std::move(other.core_);
    }
    return *this;
  }
  OutgoingReceiver(const OutgoingReceiver&) = delete;
  OutgoingReceiver& operator=(const OutgoingReceiver&) = delete;
  ~OutgoingReceiver() {
    if (!core_) return;
    std::deque<Item> dropped;
    std::unique_ptr<outgoing_queue_detail::BatchWaiter<Payload>> waiter;
    platform::UniqueFd direct;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
      dropped.swap(core_->items);
      core_->waiting_bytes = 0;
      waiter = std::move(core_->waiter);
      direct = std::move(core_->direct);
    }
  }

  // Every item queued by now, in order, waiting for at least one; empty once the queue has closed
  // and nothing is left.
  template <class Token>
  auto async_next(Token&& token) {
    return boost::asio::async_initiate<Token, void(std::vector<Item>)>(
        [core = core_](auto handler) {
          using H = decltype(handler);
          std::unique_lock lock(core->mutex);
          if (core->items.empty() && !core->closed) {
            core->waiter =
                std::make_unique<outgoing_queue_detail::HandlerBatchWaiter<Payload, H>>(std::move(handler));
            return;
          }
          auto items = core->take_all();
          lock.unlock();
          outgoing_queue_detail::HandlerBatchWaiter<Payload, H>(std::move(handler))
              .complete(std::move(items));
        },
        token);
  }
  boost::asio::awaitable<std::vector<Item>> next() {
    co_return co_await async_next(boost::asio::use_awaitable);
  }

  // Every item queued by now, without waiting.
  std::vector<Item> try_take() {
    if (!core_) return {};
    std::lock_guard lock(core_->mutex);
    return core_->take_all();
  }

  // Reports that `bytes` of the taken items have been written (also part of an item, as the
  // write goes: the peer is reading).
  void written(std::size_t bytes) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->waiting_bytes -= std::min(bytes, core_->waiting_bytes);
    if (bytes > 0) core_->last_progress = core_->now();
  }

  // A callable that reports bytes gone to the peer for an item whose size `written` reports once
  // it is done (a writer that writes an encoded form of the item, seen by a lower layer that sees
  // the bytes go): the peer is reading. It does nothing once the queue is gone.
  std::function<void()> progress_reporter() const {
    return [weak = std::weak_ptr<Core>(core_)] {
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mutex);
        core->last_progress = core->now();
      }
    };
  }

  // Whether the queue ended because a sender asked for the close.
  bool close_asked() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->close_asked;
  }

  // Lets senders write a small item into `socket_fd` themselves while this writer waits with
  // nothing queued (one thread hand-off less for a key's echo); `on_sent` runs after each, under
  // the queue's lock. The queue keeps its own handle on the socket until the writer's end goes.
  void send_directly_to(int socket_fd, std::function<void()> on_sent = {}) {
    if (!core_) return;
    platform::UniqueFd copy = outgoing_queue_detail::socket_handle_copy(socket_fd);
    std::lock_guard lock(core_->mutex);
    core_->direct = std::move(copy);
    core_->on_sent_directly = std::move(on_sent);
  }

 private:
  std::shared_ptr<Core> core_;
};

// A new queue with the given cap and stall time; `on_overflow` runs once, on the thread of the
// refused send, without the queue's lock, with the bytes waiting at that moment. `now` (empty: the
// steady clock) times the stall.
template <class Payload>
std::pair<OutgoingSender<Payload>, OutgoingReceiver<Payload>> outgoing_queue_new(
    std::size_t cap = kOutgoingQueueCap, std::function<void(std::size_t)> on_overflow = {},
    std::chrono::milliseconds stall = kOutgoingQueueStall, OutgoingClock now = {}) {
  auto core = std::make_shared<outgoing_queue_detail::Core<Payload>>();
  core->cap = cap;
  core->stall = stall;
  core->now = now ? std::move(now) : OutgoingClock([] { return std::chrono::steady_clock::now(); });
  core->last_progress = core->now();
  core->on_overflow = std::move(on_overflow);
  return {OutgoingSender<Payload>(core), OutgoingReceiver<Payload>(core)};
}

}  // namespace pellora::host
