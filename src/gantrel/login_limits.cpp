#include "gantrel/login_limits.h"

#include <algorithm>

namespace pellora::gantrel {

bool PreLoginSlots::take(const std::string& via, const std::string& source) {
  std::lock_guard lock(mu_);
  if (via != "lan") {
    if (overlay_ >= kPreLoginPerListener) return false;
    ++overlay_;
    return true;
  }
  if (lan_ >= kPreLoginPerListener) return false;
  int& mine = lan_by_source_[source];
  if (mine >= kPreLoginPerSource) return false;
  ++mine;
  ++lan_;
  return true;
}

void PreLoginSlots::give_back(const std::string& via, const std::string& source) {
  std::lock_guard lock(mu_);
  if (via != "lan") {
    if (overlay_ > 0) --overlay_;
    return;
  }
  if (lan_ > 0) --lan_;
  auto it = lan_by_source_.find(source);
  if (it == lan_by_source_.end()) return;
  if (--it->second <= 0) lan_by_source_.erase(it);
}

int PreLoginSlots::held(const std::string& via) {
  std::lock_guard lock(mu_);
  return via == "lan" ? lan_ : overlay_;
}

std::int64_t pairing_failure_delay(int failures) {
  constexpr std::int64_t kFirst = 250, kMost = 10000;
  if (failures <= 0) return 0;
  std::int64_t delay = kFirst;
  for (int i = 1; i < failures && delay < kMost; ++i) delay *= 2;
  return std::min(delay, kMost);
}

std::int64_t PairingFailures::record(const std::string& source, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(source);
  if (it == sources_.end() && sources_.size() >= kPairingFailureSources) {
    for (auto old = sources_.begin(); old != sources_.end();) {
      if (now_ms - old->second.last_ms >= kPairingFailureMemoryMs) old = sources_.erase(old);
      else ++old;
    }
    if (sources_.size() >= kPairingFailureSources) {
      auto quietest = std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
        return a.second.last_ms < b.second.last_ms;
      });
      sources_.erase(quietest);
    }
  }
  Entry& entry = sources_[source];
  if (entry.failures > 0 && now_ms - entry.last_ms >= kPairingFailureMemoryMs) entry.failures = 0;
  if (entry.failures < 1000) ++entry.failures;
  entry.last_ms = now_ms;
  return pairing_failure_delay(entry.failures);
}

int PairingFailures::failures(const std::string& source, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(source);
  if (it == sources_.end() || now_ms - it->second.last_ms >= kPairingFailureMemoryMs) return 0;
  return it->second.failures;
}

}  // namespace pellora::gantrel
