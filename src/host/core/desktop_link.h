#pragma once
// The host's end of the connected desktop app, as the rest of the host sees it: whether an app is
// connected and which windows it has, session output sent to a window as a data frame, named events
// to a window or to all, window requests (open and wait, operations, taskbar), the two leave
// notices, starting the app, and ending the host. The UI pipe implements it (PipeLink); a host
// without it holds the no-app link, which sends nothing and answers "not connected" to the leave
// notices.
//
// The calls after the leave notices have neutral defaults (nothing sent, no windows, opens fail) so
// that a link for tests need only record what it cares about. Every call is safe from any thread. Sends return without waiting for the app; open_window waits
// up to 15 s and the leave notices up to 1 s, so those two are never called on a thread of the host
// runtime's workers. Callers hold no lock of the host core while they call.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "platform/end_signal.h"
#include "platform/expected.h"
#include "wire/ui_messages.h"

namespace pellora::host {

// A window that opened; `no_native_window` when the app made it without a native window.
struct OpenedWindow {
  bool no_native_window = false;
  bool operator==(const OpenedWindow&) const = default;
};

// The failure of an open while no app is linked.
inline std::string no_desktop_to_open(const std::string& label) {
  return fmt::format("no desktop is connected to open window {}", label);
}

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

  // The labels of the app's windows, in no particular order; empty without an app.
  virtual std::vector<std::string> window_labels() const { return {}; }
  // One named event to every window. Nothing when no app is connected.
  virtual void emit_to_all(const std::string& /*event*/, const nlohmann::json& /*payload*/) {}
  // Asks the app to open a window and waits for its answer (at most 15 s).
  virtual Expected<OpenedWindow> open_window(const wire::OpenWindow& window) {
    return unexpected(no_desktop_to_open(window.label));
  }
  // Operations on a window, sent for any label (callers test has_window first). A destroy forgets
  // the label; a focus lets the app take the foreground.
  virtual void window_ops(const std::string& /*label*/, const std::vector<wire::WindowOp>& /*ops*/) {}
  // A window's taskbar button: a state number (1 to 4) with its progress, or cleared.
  virtual void set_taskbar(const std::string& /*label*/, std::uint8_t /*state*/,
                           std::uint32_t /*progress*/) {}
  virtual void clear_taskbar(const std::string& /*label*/) {}
  // Starts the desktop app, focused on a session when one is given.
  virtual void launch_client(const std::optional<std::string>& /*focus_session*/) {}
  // Runs the job at once on the calling thread; true.
  virtual bool run_job(std::function<void()> job) {
    if (job) job();
    return true;
  }
  // Raises the host's end signal.
  virtual void end_host() { platform::host_signal_raise(); }
  // Lets the app's process bring a window to the front; nothing on this platform.
  virtual void allow_foreground() {}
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
  std::vector<std::string> labels() const {
    std::lock_guard lock(mutex_);
    return {labels_.begin(), labels_.end()};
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
  std::vector<std::string> window_labels() const override { return windows_.labels(); }
  void emit_to_all(const std::string&, const nlohmann::json&) override {}
  Expected<OpenedWindow> open_window(const wire::OpenWindow& window) override {
    return unexpected(no_desktop_to_open(window.label));
  }
  void window_ops(const std::string& label, const std::vector<wire::WindowOp>& ops) override {
    for (const auto& op : ops) {
      if (std::holds_alternative<wire::WindowOp::Destroy>(op.op)) windows_.set(label, false);
    }
  }
  void set_taskbar(const std::string&, std::uint8_t, std::uint32_t) override {}
  void clear_taskbar(const std::string&) override {}
  // Launching needs the host's launcher: the host's own link does it.
  void launch_client(const std::optional<std::string>&) override {}

 private:
  AppWindows windows_;
};

}  // namespace pellora::host
