#pragma once
// A desktop link that records what the host sends, for tests: every data frame, every event (an
// event to all windows has an empty label), window operations, taskbar changes and open requests in
// the order they were sent, with waits for what a test expects. A hook run before a frame is
// recorded lets a test hold the sending thread (a window that does not read); opens are answered by
// a test's function (by default: the window opens and its label is added).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core/desktop_link.h"

namespace pellora::host {

class RecordingDesktopLink final : public DesktopLink {
 public:
  struct Frame {
    std::string label;
    std::string session_id;
    std::uint64_t offset = 0;
    std::string data;
    bool operator==(const Frame&) const = default;
  };
  struct Event {
    std::string label;
    std::string event;
    nlohmann::json payload;
  };

  // Starts connected, with the given windows open.
  explicit RecordingDesktopLink(std::vector<std::string> windows = {});

  bool is_connected() const override { return windows_.connected(); }
  bool has_window(const std::string& label) const override { return windows_.has(label); }
  void set_connected(bool connected) override { windows_.set_connected(connected); }
  void set_window(const std::string& label, bool present) override { windows_.set(label, present); }
  void send_output(const std::string& label, const std::string& session_id, std::uint64_t offset,
                   std::string_view data) override;
  void emit(const std::string& label, const std::string& event,
            const nlohmann::json& payload) override;
  Status<> leave_handoff() override;
  Status<> leave_exit() override;
  std::vector<std::string> window_labels() const override { return windows_.labels(); }
  void emit_to_all(const std::string& event, const nlohmann::json& payload) override;
  Expected<OpenedWindow> open_window(const wire::OpenWindow& window) override;
  void window_ops(const std::string& label, const std::vector<wire::WindowOp>& ops) override;
  void set_taskbar(const std::string& label, std::uint8_t state, std::uint32_t progress) override;
  void clear_taskbar(const std::string& label) override;
  void launch_client(const std::optional<std::string>& focus_session) override;

  // How open_window answers.
  void set_open_answer(std::function<Expected<OpenedWindow>(const wire::OpenWindow&)> answer);
  // Window operations and taskbar changes as the host messages they stand for, in order.
  std::vector<wire::HostMsg> window_messages() const;
  std::vector<wire::OpenWindow> opens() const;
  // The focus sessions of the launches asked for.
  std::vector<std::optional<std::string>> launches() const;

  // Runs on the sending thread before each frame is recorded (and before the send returns).
  void set_before_output(std::function<void(const Frame&)> hook);

  std::vector<Frame> frames() const;
  std::vector<Event> events() const;
  // The leave notices sent, "handoff" or "exit", in order.
  std::vector<std::string> leaves() const;

  // Waits until `done` holds over the recorded frames; true when it did before the timeout.
  bool wait_frames(const std::function<bool(const std::vector<Frame>&)>& done,
                   std::chrono::milliseconds timeout);
  bool wait_events(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout);

 private:
  AppWindows windows_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(const Frame&)> before_output_;
  std::vector<Frame> frames_;
  std::vector<Event> events_;
  std::vector<std::string> leaves_;
  std::function<Expected<OpenedWindow>(const wire::OpenWindow&)> open_answer_;
  std::vector<wire::HostMsg> window_messages_;
  std::vector<wire::OpenWindow> opens_;
  std::vector<std::optional<std::string>> launches_;
};

}  // namespace pellora::host
