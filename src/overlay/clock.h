#pragma once
// The overlay's own steady clock, so that keep-alive and time-outs can be driven by tests.

#include <chrono>

namespace pellora::overlay {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
};

// The process's monotonic clock.
const SteadyClock& system_steady_clock();

// A clock that moves only when told to.
class ManualClock : public SteadyClock {
 public:
  time_point now() const override { return now_; }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  time_point now_{};
};

}  // namespace pellora::overlay
