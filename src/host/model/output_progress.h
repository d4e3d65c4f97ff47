#pragma once
// How far a session's output road has got with what its source gave it: the bytes its merge thread
// has finished with, and whether the road has ended. A keeper session's end comes with the number of
// output bytes its link routed to the session before the end; once the road has finished with that
// many, everything the keeper sent before the end is in the journal, and the exit note can follow.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pellora::sessions {

class OutputProgress {
 public:
  // The merge thread has finished with `bytes` more of its source: pumped them, or seen the filter
  // drop them, or kept them as the unfinished tail of a character or sequence.
  void advance(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      taken_ += bytes;
    }
    changed_.notify_all();
  }
  // The road has ended: nothing more will be taken.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  std::uint64_t taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // Waits until `bytes` have been taken in all, or the road has ended, but not past `deadline`;
  // false when the deadline came first.
  bool wait_taken(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return ended_ || taken_ >= bytes; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t taken_ = 0;
  bool ended_ = false;
};

}  // namespace pellora::sessions
