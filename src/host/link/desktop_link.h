#pragma once
// The host's object for the connected desktop app. For now only what the host core asks of it:
// whether the app has a window of a given label.

#include <mutex>
#include <set>
#include <string>

namespace pellora::host {

class DesktopLink {
 public:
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

 private:
  mutable std::mutex mutex_;
  std::set<std::string> windows_;
};

}  // namespace pellora::host
