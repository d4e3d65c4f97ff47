#pragma once
// The initiator ephemeral keys of recent first handshake messages. Message 1 of the handshake
// carries no time, so a copy of it would be answered again; a responder that finds its ephemeral
// key here leaves it unanswered. Keys are kept for `keep`, and at most `capacity` of them (the
// oldest go first); an older copy is answered but brings no valid record after it, so the
// first-record limit ends it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <set>
#include <utility>

#include "overlay/clock.h"
#include "overlay/node_keys.h"

namespace pellora::overlay {

class ReplayGuard {
 public:
  explicit ReplayGuard(std::chrono::steady_clock::duration keep = std::chrono::minutes(5),
                       std::size_t capacity = 65536)
      : keep_(keep), capacity_(capacity) {}

  // True the first time `ephemeral` is seen within the window (it is then kept); false for a
  // repeat.
  bool first_sighting(const Key32& ephemeral, SteadyClock::time_point now);
  std::size_t size() const { return seen_.size(); }

 private:
  std::chrono::steady_clock::duration keep_;
  std::size_t capacity_;
  std::deque<std::pair<SteadyClock::time_point, Key32>> order_;  // oldest first
  std::set<Key32> seen_;  // ordered: keys are the peer's choice, so no hash to flood
};

}  // namespace pellora::overlay
