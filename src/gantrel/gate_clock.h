#pragma once
// The gate's clock, injectable so that tests drive grant expiry, certificate validity, the
// handshake deadline, keep-alives and the sweep without waiting.

#include <cstdint>

namespace pellora::gantrel {

class GateClock {
 public:
  virtual ~GateClock() = default;
  // Unix time in milliseconds.
  virtual std::int64_t now_ms() = 0;
  // Monotonic milliseconds, for deadlines.
  virtual std::int64_t steady_ms() = 0;
};

// The system's clocks.
GateClock& system_clock();

}  // namespace pellora::gantrel
