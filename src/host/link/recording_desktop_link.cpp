/*
 * Records in memory what the host sends to a desktop app, so that a caller can inspect it without
 * a socket. Output, events and successful leaves go into separate lists under one mutex; output
 * and events are dropped while the window state is not connected. Readers take copies, or block
 * until a recorded frame or event satisfies them.
 */
#include "host/link/recording_desktop_link.h"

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
    // The hook is copied under the lock but runs without it, so it may block or call frames()
    // without deadlocking. The frame is not in the list until the hook returns.
    std::lock_guard lock(mutex_);
    hook = before_output_;
  }
  if (hook) hook(frame);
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
  auto left = windows_.leave();
  // A leave that fails is returned to the caller but not recorded.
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

// `done` runs with the mutex held, so calling frames() from it would lock the mutex twice. Frames
// already recorded count, and at the timeout the result is what `done` then says.
bool RecordingDesktopLink::wait_frames(const std::function<bool(const std::vector<Frame>&)>& done,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(frames_); });
}

bool RecordingDesktopLink::wait_events(const std::function<bool(const std::vector<Event>&)>& done,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

}  // namespace pellora::host
