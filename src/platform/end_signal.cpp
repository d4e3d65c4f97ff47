#include "platform/end_signal.h"

#include <condition_variable>
#include <mutex>

namespace pellora::platform {
namespace {

struct Flag {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;

  void raise() {
    {
      std::lock_guard guard(lock);
      set = true;
    }
    changed.notify_all();
  }
};

// Function-local statics: ready before first use, whatever the order of static initialisation.
Flag& end_requested() {
  static Flag flag;
  return flag;
}

Flag& shutdown_finished() {
  static Flag flag;
  return flag;
}

}  // namespace

void host_signal_raise() { end_requested().raise(); }

void host_wait_until_done() {
  Flag& flag = end_requested();
  std::unique_lock guard(flag.lock);
  flag.changed.wait(guard, [&] { return flag.set; });
}

void host_signal_wait(std::chrono::nanoseconds timeout) {
  host_signal_raise();
  Flag& flag = shutdown_finished();
  std::unique_lock guard(flag.lock);
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  // A time-out too large to add to the clock waits without an end.
  if (Clock::time_point::max() - now <= timeout) {
    flag.changed.wait(guard, [&] { return flag.set; });
    return;
  }
  flag.changed.wait_until(guard, now + timeout, [&] { return flag.set; });
}

void host_signal_shutdown_finished() { shutdown_finished().raise(); }

bool host_end_requested() {
  Flag& flag = end_requested();
  std::lock_guard guard(flag.lock);
  return flag.set;
}

}  // namespace pellora::platform
