#pragma once
// The app's work that waits on something outside it (the file manager on the session bus, the
// clipboard's owner, the control socket, a relaunch's closing windows) runs here: on a few threads
// of their own, started as first needed and kept, with later jobs queued. A wait never holds the
// connection loop or the shell's thread, and waits never pile up a thread each.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pellora::app {

inline constexpr std::size_t kBlockingThreads = 4;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = kBlockingThreads);
  // Starts nothing more: jobs still queued are dropped, running ones are waited for.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // The threads started so far.
  std::size_t thread_count() const;

 private:
  void run();
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pellora::app
