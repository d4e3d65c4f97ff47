#pragma once
// A broadcast channel for plain threads: every receiver sees every message sent after it subscribed,
// in order. The channel keeps only the newest `capacity` messages; a receiver that falls further
// behind loses the oldest ones (and can count them). Sending with no receiver drops the message.
// Safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pellora::state {

template <class T>
class Broadcast {
  struct Core {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<T> kept;          // the newest messages, oldest first
    std::uint64_t next_seq = 0;  // the sequence number of the next message sent
    std::size_t receivers = 0;
    std::size_t capacity = 0;

    std::uint64_t first_kept() const { return next_seq - kept.size(); }
  };

 public:
  explicit Broadcast(std::size_t capacity) : core_(std::make_shared<Core>()) {
    core_->capacity = capacity == 0 ? 1 : capacity;
  }

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_), lost_(other.lost_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        core_ = std::move(other.core_);
        next_ = other.next_;
        lost_ = other.lost_;
      }
      return *this;
    }
    ~Receiver() { leave(); }

    // The next message, waiting up to `timeout`; none when nothing came in time (or for an empty
    // receiver). Messages lost by falling behind are skipped and counted in lost().
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
      if (!core_) return std::nullopt;
      std::unique_lock<std::mutex> hold(core_->lock);
      if (!core_->cv.wait_for(hold, timeout, [&] { return next_ < core_->next_seq; })) {
        return std::nullopt;
      }
      if (next_ < core_->first_kept()) {
        lost_ += core_->first_kept() - next_;
        next_ = core_->first_kept();
      }
      T out = core_->kept[static_cast<std::size_t>(next_ - core_->first_kept())];
      ++next_;
      return out;
    }

    // How many messages this receiver lost by falling behind.
    std::uint64_t lost() const { return lost_; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Core> core, std::uint64_t next) : core_(std::move(core)), next_(next) {}

    void leave() {
      if (!core_) return;
      std::lock_guard<std::mutex> hold(core_->lock);
      --core_->receivers;
      core_.reset();
    }

    std::shared_ptr<Core> core_;
    std::uint64_t next_ = 0;
    std::uint64_t lost_ = 0;
  };

  // A receiver of every message sent from now on.
  Receiver subscribe() {
    std::lock_guard<std::mutex> hold(core_->lock);
    ++core_->receivers;
    return Receiver(core_, core_->next_seq);
  }

  // Sends the message; returns how many receivers will see it (0: it was dropped).
  std::size_t send(T message) {
    std::size_t receivers = 0;
    {
      std::lock_guard<std::mutex> hold(core_->lock);
      receivers = core_->receivers;
      if (receivers == 0) return 0;
      core_->kept.push_back(std::move(message));
      ++core_->next_seq;
      if (core_->kept.size() > core_->capacity) core_->kept.pop_front();
    }
    core_->cv.notify_all();
    return receivers;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace pellora::state
