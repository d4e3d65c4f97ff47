#pragma once
// Blocking channels between threads: any number of senders, one receiver. A channel closes when its
// last sender goes (or when it is closed by hand); the receiver then drains what is queued and sees the
// end. Unbounded unless made with a capacity, in which case `try_send` refuses when full.
//
// A sender may also run an item's work itself, on its own thread, while the receiver waits with
// nothing queued (`run_if_idle`): the work is then next in order all the same, and the receiver
// takes nothing queued after it until it has finished. A key typed into an idle session costs no
// thread hand-off that way. The receiver may likewise name what it would do with an item
// (`Receiver::take_directly_with`), and `send_or_take_directly` then does that on the sender's
// thread while the receiver waits idle; an item the handler does not take is queued as usual, still
// first in line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pellora::sessions {

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;
  bool receiver_gone = false;
  std::size_t capacity = 0;  // 0: unbounded
  bool parked = false;          // the receiver waits in recv with nothing queued
  bool running_inline = false;  // a sender runs an item's work itself
  // What the receiver does with an item, run by a sender in its place (see take_directly_with).
  std::shared_ptr<std::function<bool(T&)>> direct;

  // The receiver may take the front item (or see the end) once no sender's work runs.
  bool ready() const { return (!items.empty() || closed) && !running_inline; }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    cv.notify_all();
  }
};

}  // namespace detail

// How a bounded wait for an item ended without one.
enum class RecvEnd { Closed, Timeout };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) add();
  }
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) add();
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Queues the item; false when the channel is closed, its receiver is gone, or it is full.
  bool try_send(T item) const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    if (core_->closed || core_->receiver_gone) return false;
    if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return false;
    core_->items.push_back(std::move(item));
    core_->cv.notify_one();
    return true;
  }
  bool send(T item) const { return try_send(std::move(item)); }

  // Runs `work` on this thread, in the place of queueing an item, when the receiver waits with
  // nothing queued and no other sender's work runs; false (nothing run) otherwise, and when the
  // channel is closed or its receiver gone. `work` runs without the channel's lock.
  template <class Work>
  bool run_if_idle(Work&& work) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || core_->receiver_gone) return false;
      if (!core_->parked || !core_->items.empty() || core_->running_inline) return false;
      core_->running_inline = true;
    }
    struct Done {
      detail::ChannelCore<T>& core;
      ~Done() {
        std::lock_guard lock(core.mutex);
        core.running_inline = false;
        // Only what the receiver may now take wakes it: an item queued meanwhile, or the end.
        if (!core.items.empty() || core.closed) core.cv.notify_all();
      }
    } done{*core_};
    std::forward<Work>(work)();
    return true;
  }

  // Sends the item, or, when the receiver waits with nothing queued, no other sender's work runs
  // and the receiver has named a handler, has the handler take it on this thread. An item the
  // handler leaves is queued at the front, ahead of anything sent meanwhile. False when the channel
  // is closed, its receiver gone, or it is full.
  bool send_or_take_directly(T item) const {
    if (!core_) return false;
    std::shared_ptr<std::function<bool(T&)>> direct;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || core_->receiver_gone) return false;
      if (!core_->direct || !core_->parked || !core_->items.empty() || core_->running_inline) {
        if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return false;
        core_->items.push_back(std::move(item));
        core_->cv.notify_one();
        return true;
      }
      direct = core_->direct;
      core_->running_inline = true;
    }
    const bool taken = (*direct)(item);
    direct.reset();
    std::lock_guard lock(core_->mutex);
    core_->running_inline = false;
    if (!taken && !core_->receiver_gone) core_->items.push_front(std::move(item));
    // The receiver waits on: wake it only for what it may now take (an item, or the end), so that
    // a handled item costs it no wake-up.
    if (!core_->items.empty() || core_->closed) core_->cv.notify_all();
    return true;
  }

  // How many items wait in the channel.
  std::size_t queued() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  // Drops this sending end; the channel closes with its last one.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) {
        core_->closed = true;
        core_->cv.notify_all();
      }
    }
    core_.reset();
  }

 private:
  void add() {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    release();
    core_ = std::move(other.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  explicit operator bool() const { return core_ != nullptr; }

  // The next item, waiting for it; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->parked = core_->items.empty();
    core_->cv.wait(lock, [&] {
      core_->parked = core_->items.empty();
      return core_->ready();
    });
    core_->parked = false;
    return take(lock);
  }

  // The next item, waiting at most `timeout`.
  std::optional<T> recv_for(std::chrono::nanoseconds timeout, RecvEnd* end = nullptr) {
    if (!core_) {
      if (end) *end = RecvEnd::Closed;
      return std::nullopt;
    }
    std::unique_lock lock(core_->mutex);
    core_->parked = core_->items.empty();
    bool ready = core_->cv.wait_for(lock, timeout, [&] {
      core_->parked = core_->items.empty();
      return core_->ready();
    });
    core_->parked = false;
    if (!ready) {
      if (end) *end = RecvEnd::Timeout;
      return std::nullopt;
    }
    auto item = take(lock);
    if (!item && end) *end = RecvEnd::Closed;
    return item;
  }

  // Names what to do with an item that a sender's send_or_take_directly finds this receiver
  // waiting idle for: `handler` runs on the sender's thread, never two at a time nor while this
  // receiver takes an item, and returns false to leave the item to the queue. Dropped with the
  // receiver.
  void take_directly_with(std::function<bool(T&)> handler) {
    if (!core_) return;
    auto shared = std::make_shared<std::function<bool(T&)>>(std::move(handler));
    std::lock_guard lock(core_->mutex);
    core_->direct = std::move(shared);
  }

  // The next item when one is queued, without waiting.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    if (core_->running_inline) return std::nullopt;
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }
  void release() {
    if (!core_) return;
    std::shared_ptr<std::function<bool(T&)>> direct;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
      core_->items.clear();
      direct = std::move(core_->direct);
    }
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel; capacity 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace pellora::sessions
