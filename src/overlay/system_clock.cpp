/*
 * Supplies the default clock as one function-local static, so a reference to it can be kept by
 * long-lived objects.
 */
#include "overlay/clock.h"

namespace pellora::overlay {

namespace {
class SystemSteadyClock : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const SteadyClock& system_steady_clock() {
  static const SystemSteadyClock clock;
  return clock;
}

}  // namespace pellora::overlay
