#pragma once
// Input on its way into one session's console: a bounded queue of byte chunks that the connection
// offers to without waiting, drained by the session's input writer thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace pellora::keeper {

inline constexpr std::size_t kInputQueueChunks = 256;

class InputQueue {
 public:
  explicit InputQueue(std::size_t capacity = kInputQueueChunks) : capacity_(capacity) {}

  // Queues a chunk unless the queue is full or closed; never waits.
  bool try_push(std::string chunk) {
    std::lock_guard lock(mutex_);
    if (closed_ || chunks_.size() >= capacity_) return false;
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
  }

  // The next chunk, waiting as long as needed; nothing once the queue is closed.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !chunks_.empty(); });
    if (closed_) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }

  // Ends the queue: the writer stops and later offers are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    chunks_.clear();
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

}  // namespace pellora::keeper
