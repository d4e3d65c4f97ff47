#pragma once
// The "client-windows" worker: the host's window, open and taskbar work, strictly in arrival
// order, off the connection loop (an open waits for the shell while the pipe keeps being read).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pellora::app {

class WindowJobs {
 public:
  WindowJobs();
  ~WindowJobs();
  WindowJobs(const WindowJobs&) = delete;
  WindowJobs& operator=(const WindowJobs&) = delete;

  void post(std::function<void()> job);
  // Waits until every job posted so far has run.
  void drain();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread worker_;
};

}  // namespace pellora::app
