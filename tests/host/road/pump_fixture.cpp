/*
 * Builds a host core whose sessions, windows and device connections the tests put in by hand, then
 * feeds chunks to the output pump and reads back what came out. SetUp must run first, since the
 * other methods work on its core and link. A chunk enters through pump; its results are read from
 * the recorded window frames, from a device's queue, or from the live session's own fields. Direct
 * access to the desktop state here is made under its named lock.
 */
#include "pump_fixture.h"

#include "host/core/window_registry.h"
#include "host/road/output_pump.h"

namespace pellora::pump_test {

// The receive does not wait, so the loop ends at the first empty read. Messages are taken out: a
// second call returns only what was queued after the first.
std::vector<std::string> Device::drain_raw() {
  std::vector<std::string> out;
  while (auto text = queue.try_recv()) out.push_back(std::move(*text));
  return out;
}

std::vector<nlohmann::json> Device::drain() {
  std::vector<nlohmann::json> out;
  for (const auto& text : drain_raw()) out.push_back(nlohmann::json::parse(text));
  return out;
}

std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& messages,
                                    const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& m : messages) {
    if (m.value("type", "") == type) out.push_back(m);
  }
  return out;
}

void PumpTest::SetUp() {
  link_ = std::make_shared<host::RecordingDesktopLink>(std::vector<std::string>{"w", "other"});
  core_ = host::host_core_new(link_);
  clock_->set(1000s);
  // The core gets its own share of the clock, so the clock lives for as long as the core holds
  // this function.
  core_->monotonic_now = [clock = clock_] { return clock->now(); };
}

sessions::Receiver<std::string> PumpTest::add_session(const std::string& id, std::uint16_t cols,
                                                      std::uint16_t rows) {
  auto [input, queue] = sessions::make_channel<std::string>(sessions::kSessionInputChunks);
  state::TerminalSession record;
  record.id = id;
  record.project_id = "p";
  record.title = "bash";
  record.status = "running";
  auto live = sessions::pty_session_new(std::move(record), nullptr, std::move(input), nullptr, cols,
                                        rows, std::nullopt);
  host::NamedGuard guard(core_->desktop_state_lock);
  core_->desktop_state.sessions.insert_or_assign(id, std::move(live));
  // A structured binding is not moved implicitly on return, so the move must be written.
  return std::move(queue);
}

void PumpTest::attach_window(const std::string& label, const std::string& session_id) {
  host::NamedGuard guard(core_->desktop_state_lock);
  auto& windows = core_->desktop_state.windows;
  // Rebinding just a label not yet known lets a test attach several sessions to one window, one
  // call each.
  if (windows.project_by_label.count(label) == 0) {
    (void)host::windows_rebind_label(windows, label, "project-of-" + label);
  }
  host::windows_add_to_set(windows, label, session_id);
}

Device PumpTest::connect(const std::string& client_id, std::optional<std::string> device_id,
                         const std::vector<std::string>& attached) {
  Device device{client_id, remote::remote_client_connect(*core_, client_id)};
  if (device_id) remote::remote_client_authenticate(*core_, client_id, *device_id);
  for (const auto& id : attached) remote::remote_client_set_attached(*core_, client_id, id, true);
  return device;
}

void PumpTest::with_session(const std::string& id,
                            const std::function<void(sessions::LiveSession&)>& f) {
  host::NamedGuard guard(core_->desktop_state_lock);
  f(core_->desktop_state.sessions.at(id));
}

std::string PumpTest::text_of(const std::string& id) {
  std::string text;
  // The view is copied into a string while the lock is held; afterwards the session may change
  // under it.
  with_session(id, [&](sessions::LiveSession& s) { text = std::string(s.text.view()); });
  return text;
}

std::uint64_t PumpTest::end_offset_of(const std::string& id) {
  std::uint64_t offset = 0;
  with_session(id, [&](sessions::LiveSession& s) { offset = s.end_offset; });
  return offset;
}

void PumpTest::pump(const std::string& id, std::string chunk) {
  stream::terminal_output_pump(*core_, id, std::move(chunk));
}

std::vector<Frame> PumpTest::frames_for(const std::string& label) const {
  std::vector<Frame> out;
  for (auto& frame : link_->frames()) {
    if (frame.label == label) out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace pellora::pump_test
