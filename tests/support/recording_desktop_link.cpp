/*
 * Stands in for the desktop side of the host by storing what it is sent. windows_ holds the
 * connection and the open labels, and most senders drop their message when it says disconnected.
 * mutex_ guards the recorded lists and the two callbacks a test can install; the callbacks are
 * copied under the lock and called without it. Frames and events also signal changed_, which wakes
 * wait_frames and wait_events to test their condition again.
 */
#include "recording_desktop_link.h"

#include <utility>

namespace pellora::host {

RecordingDesktopLink::RecordingDesktopLink(std::vector<std::string> windows) {
  windows_.set_connected(true);
  for (const auto& label : windows) windows_.set(label, true);
}

void RecordingDesktopLink::send_output(const std::string& label, const std::string& session_id,
                                       std::uint64_t offset, std::string_view data) {
  if (!windows_.connected()) return;
  Frame frame{label, session_id, offset, std::string(data)};
  std::function<void(const Frame&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it runs unlocked: a hook may block for long or call frames() without
    // deadlock, and other threads can still record. A hook replaced meanwhile takes effect from
    // the next frame.
    hook = before_output_;
  }
  if (hook) hook(frame);
  // The connection is not checked again, so a frame whose hook was running when the link
  // disconnected is still recorded.
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(frame));
  changed_.notify_all();
}

void RecordingDesktopLink::emit(const std::string& label, const std::string& event,
                                const nlohmann::json& payload) {
  if (!windows_.connected()) return;
  std::lock_guard lock(mutex_);
  events_.push_back(Event{label, event, payload});
  changed_.notify_all();
}

Status<> RecordingDesktopLink::leave_handoff() {
  // Only a leave that windows_ accepts is recorded; a refused one returns its error and adds
  // nothing to leaves_.
  auto left = windows_.leave();
  if (left) {
    std::lock_guard lock(mutex_);
    leaves_.push_back("handoff");
  }
  return left;
}

Status<> RecordingDesktopLink::leave_exit() {
  auto left = windows_.leave();
  if (left) {
    std::lock_guard lock(mutex_);
    leaves_.push_back("exit");
  }
  return left;
}

void RecordingDesktopLink::emit_to_all(const std::string& event, const nlohmann::json& payload) {
  emit("", event, payload);
}

Expected<OpenedWindow> RecordingDesktopLink::open_window(const wire::OpenWindow& window) {
  if (!windows_.connected()) return unexpected(no_desktop_to_open(window.label));
  std::function<Expected<OpenedWindow>(const wire::OpenWindow&)> answer;
  {
    std::lock_guard lock(mutex_);
    // Stored before the answer is computed, so a test sees the request in opens() even while the
    // answer blocks or when it is an error.
    opens_.push_back(window);
    answer = open_answer_;
    changed_.notify_all();
  }
  // With an answer installed the label is not added here; a test that wants the window present
  // must call set_window itself.
  if (answer) return answer(window);
  windows_.set(window.label, true);
  return OpenedWindow{};
}

void RecordingDesktopLink::window_ops(const std::string& label,
                                      const std::vector<wire::WindowOp>& ops) {
  // Runs before the connection check, so a Destroy removes the label even while disconnected,
  // although the message itself is then not recorded.
  for (const auto& op : ops) {
    if (std::holds_alternative<wire::WindowOp::Destroy>(op.op)) windows_.set(label, false);
  }
  if (!windows_.connected()) return;
  std::lock_guard lock(mutex_);
  window_messages_.push_back(wire::HostMsg{wire::HostMsg::Window{label, ops}});
  changed_.notify_all();
}

void RecordingDesktopLink::set_taskbar(const std::string& label, std::uint8_t state,
                                       std::uint32_t progress) {
  if (!windows_.connected()) return;
  std::lock_guard lock(mutex_);
  window_messages_.push_back(wire::HostMsg{wire::HostMsg::Taskbar{label, state, progress}});
  changed_.notify_all();
}

void RecordingDesktopLink::clear_taskbar(const std::string& label) {
  if (!windows_.connected()) return;
  std::lock_guard lock(mutex_);
  window_messages_.push_back(wire::HostMsg{wire::HostMsg::ClearTaskbar{label}});
  changed_.notify_all();
}

void RecordingDesktopLink::launch_client(const std::optional<std::string>& focus_session) {
  // Unlike the window messages, a launch is recorded whether or not a desktop is connected.
  std::lock_guard lock(mutex_);
  launches_.push_back(focus_session);
}

void RecordingDesktopLink::set_open_answer(
    std::function<Expected<OpenedWindow>(const wire::OpenWindow&)> answer) {
  std::lock_guard lock(mutex_);
  open_answer_ = std::move(answer);
}

std::vector<wire::HostMsg> RecordingDesktopLink::window_messages() const {
  std::lock_guard lock(mutex_);
  return window_messages_;
}

std::vector<wire::OpenWindow> RecordingDesktopLink::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<std::optional<std::string>> RecordingDesktopLink::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

void RecordingDesktopLink::set_before_output(std::function<void(const Frame&)> hook) {
  std::lock_guard lock(mutex_);
  before_output_ = std::move(hook);
}

std::vector<RecordingDesktopLink::Frame> RecordingDesktopLink::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<RecordingDesktopLink::Event> RecordingDesktopLink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingDesktopLink::leaves() const {
  std::lock_guard lock(mutex_);
  return leaves_;
}

bool RecordingDesktopLink::wait_frames(const std::function<bool(const std::vector<Frame>&)>& done,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `done` runs with mutex_ held, so it must look only at the list it is given: calling frames()
  // or events() from it would lock the same mutex twice. It is tested once before waiting, so
  // records already present count.
  return changed_.wait_for(lock, timeout, [&] { return done(frames_); });
}

bool RecordingDesktopLink::wait_events(const std::function<bool(const std::vector<Event>&)>& done,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

}  // namespace pellora::host
