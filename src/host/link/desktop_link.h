#pragma once
// The host's end of the connected desktop app, as the rest of the host sees it: whether an app is
// connected and which windows it has, session output sent to a window as a data frame, named events
// to a window, and the two leave notices. The UI pipe implements it; until an app connects the core
// holds the no-app link, which sends nothing and answers "not connected" to the leave notices.
//
// Every call is safe from any thread and returns without waiting for the app. Callers hold no lock
// of the host core while they call a send.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/expected.h"

namespace pellora::host {

class DesktopLink {
 public:
  virtual ~DesktopLink() = default;

  virtual bool is_connected() const = 0;
  // Whether the connected app has a window with this label.
  virtual bool has_window(const std::string& label) const = 0;

  // What the app reported: connected or gone (gone forgets its windows), a window opened or closed.
  virtual void set_connected(bool connected) = 0;
  virtual void set_window(const std::string& label, bool present) = 0;

  // One data frame of session output for a window, at its absolute stream offset; the text is
  // copied into the frame. Nothing when no app is connected.
  virtual void send_output(const std::string& label, const std::string& session_id,
                           std::uint64_t offset, std::string_view data) = 0;
  // One named event with its JSON payload to a window. Nothing when no app is connected.
  virtual void emit(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) = 0;

  // Tells the app that the host leaves for a hand-over, or for good.
  virtual Status<> leave_handoff() = 0;
  virtual Status<> leave_exit() = 0;
};

// The connection flag and the window labels as an app reported them; shared by the links that keep
// their own bookkeeping.
class AppWindows {
 public:
  bool connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  void set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
    if (!connected) labels_.clear();
  }
  bool has(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return labels_.count(label) != 0;
  }
  void set(const std::string& label, bool present) {
    std::lock_guard lock(mutex_);
    if (present) {
      labels_.insert(label);
    } else {
      labels_.erase(label);
    }
  }
  Status<> leave() const {
    if (!connected()) return unexpected("not connected");
    return Ok{};
  }

 private:
  mutable std::mutex mutex_;
  bool connected_ = false;
  std::set<std::string> labels_;
};

// The link while no app is connected: it keeps the bookkeeping and sends nothing.
class NoAppDesktopLink final : public DesktopLink {
 public:
  bool is_connected() const override { return windows_.connected(); }
  bool has_window(const std::string& label) const override { return windows_.has(label); }
  void set_connected(bool connected) override { windows_.set_connected(connected); }
  void set_window(const std::string& label, bool present) override { windows_.set(label, present); }
  void send_output(const std::string&, const std::string&, std::uint64_t, std::string_view) override {}
  void emit(const std::string&, const std::string&, const nlohmann::json&) override {}
  Status<> leave_handoff() override { return windows_.leave(); }
  Status<> leave_exit() override { return windows_.leave(); }

 private:
  AppWindows windows_;
};

}  // namespace pellora::host
