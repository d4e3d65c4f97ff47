#pragma once
// Input on its way into one session's console: a bounded queue of byte chunks that the connection
// offers to without waiting, drained by the session's input writer thread. When nothing is queued
// and the writer is idle, the connection writes the chunk itself with a write that never waits
// (a keystroke then costs no wake-up of the writer); whatever the console does not take at once is
// queued at the front for the writer, so the order of the bytes never changes.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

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

  // Like try_push, but when nothing is queued and no chunk is being written, `write_now` is called
  // on this thread with the chunk and returns how many of its bytes it wrote without waiting
  // (nothing on a failure); the rest is queued for the writer.
  template <class WriteNow>
  bool offer(std::string chunk, WriteNow&& write_now) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || chunks_.size() >= capacity_) return false;
      if (writing_ || !chunks_.empty()) {
        chunks_.push_back(std::move(chunk));
        ready_.notify_one();
        return true;
      }
      writing_ = true;
    }
    const std::optional<std::size_t> written = write_now(std::string_view(chunk));
    std::lock_guard lock(mutex_);
    writing_ = false;
    const std::size_t taken = written ? std::min(*written, chunk.size()) : 0;
    // A failed write leaves the bytes to the writer, whose own write then fails and ends the queue.
    if (!closed_ && taken < chunk.size()) chunks_.push_front(chunk.substr(taken));
    ready_.notify_all();
    return true;
  }

  // The next chunk, waiting as long as needed; nothing once the queue is closed. The chunk counts
  // as being written until `written` is called.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || (!chunks_.empty() && !writing_); });
    if (closed_) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    writing_ = true;
    return chunk;
  }

  // The chunk taken by pop has been written.
  void written() {
    std::lock_guard lock(mutex_);
    writing_ = false;
    ready_.notify_all();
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
  bool writing_ = false;  // a chunk is on its way into the console (writer or connection)
};

}  // namespace pellora::keeper
