#pragma once
// The window shell's main thread and the one queue into it: events, page replies and window work
// from other threads run on the GLib main context strictly in the order they were posted.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pellora::app {

class MainQueue {
 public:
  // Made on the thread that runs the default main context.
  MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }
  void post(std::function<void()> job);
  // Runs the job on the main thread and waits for it to end; on the main thread it runs at once.
  void run_and_wait(const std::function<void()>& job);

 private:
  static int drain(void* self);
  std::thread::id main_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace pellora::app
