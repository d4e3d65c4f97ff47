/*
 * Drops expired or surplus keys from queue and set together before testing a key, so one exactly
 * `keep_` old counts as new.
 */
#include "overlay/replay_guard.h"

namespace pellora::overlay {

bool ReplayGuard::first_sighting(const Key32& ephemeral, SteadyClock::time_point now) {
  while (!order_.empty() && (now - order_.front().first >= keep_ || order_.size() >= capacity_)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  // A repeat keeps its first time, so copies do not lengthen the window.
  if (!seen_.insert(ephemeral).second) return false;
  order_.emplace_back(now, ephemeral);
  return true;
}

}  // namespace pellora::overlay
