#pragma once
// The host's object for the connected desktop app, created empty (no app connected, no windows) and
// shared with the host core. For now: whether an app is connected, whether it has a window of a
// given label, and the two leave notices, which answer "not connected" while no app is.

#include <mutex>
#include <set>
#include <string>

#include "platform/expected.h"

namespace pellora::host {

class DesktopLink {
 public:
  bool is_connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  void set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
    if (!connected) windows_.clear();
  }

  bool has_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return windows_.count(label) != 0;
  }
  void set_window(const std::string& label, bool present) {
    std::lock_guard lock(mutex_);
    if (present) {
      windows_.insert(label);
    } else {
      windows_.erase(label);
    }
  }

  // Tells the app that the host leaves for a hand-over, or for good.
  Status<> leave_handoff() const { return leave(); }
  Status<> leave_exit() const { return leave(); }

 private:
  Status<> leave() const {
    std::lock_guard lock(mutex_);
    if (!connected_) return unexpected("not connected");
    return Ok{};
  }

  mutable std::mutex mutex_;
  bool connected_ = false;
  std::set<std::string> windows_;
};

}  // namespace pellora::host
