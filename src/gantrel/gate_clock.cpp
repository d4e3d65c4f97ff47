/*
 * Backs GateClock with the C++ system and steady clocks, through one stateless object that every
 * caller of system_clock shares.
 */
#include "gantrel/gate_clock.h"

#include <chrono>

namespace pellora::gantrel {
namespace {

class SystemClock final : public GateClock {
 public:
  std::int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t steady_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

GateClock& system_clock() {
  // Built on the first call, thread-safely, and kept until exit.
  static SystemClock clock;
  return clock;
}

}  // namespace pellora::gantrel
