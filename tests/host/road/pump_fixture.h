#pragma once
// What the pump tests share: a host core with a recording desktop link and a clock moved by hand,
// running sessions put straight into the desktop state (their input queues kept by the test),
// windows registered and attached, and device connections in the remote clients registry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording_desktop_link.h"
#include "host/remote/remote_clients.h"
#include "host/model/channel.h"
#include "host/model/pty_session.h"
#include "host/core/host_core.h"

namespace pellora::pump_test {

using namespace std::chrono_literals;
using Frame = host::RecordingDesktopLink::Frame;

// A monotonic clock that moves only when told.
struct FakeMonotonic {
  std::atomic<std::int64_t> ns{0};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(ns.load());
  }
  void set(std::chrono::steady_clock::duration since_epoch) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  }
  void advance(std::chrono::steady_clock::duration d) {
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
};

// One device connection and what it received.
struct Device {
  std::string client_id;
  sessions::Receiver<std::string> queue;
  // Every message queued so far, in order: as written, or parsed.
  std::vector<std::string> drain_raw();
  std::vector<nlohmann::json> drain();
};

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override;

 public:
  // A running session of project "p" in the desktop state; the test keeps its input queue.
  sessions::Receiver<std::string> add_session(const std::string& id, std::uint16_t cols = 80,
                                              std::uint16_t rows = 24);
  // Registers the window (each label shows a project of its own) and attaches the session in it.
  void attach_window(const std::string& label, const std::string& session_id);
  // A connection, authenticated when a device id is given, with the sessions it attached.
  Device connect(const std::string& client_id, std::optional<std::string> device_id,
                 const std::vector<std::string>& attached);

  // Runs `f` on the live session with "desktop state" held.
  void with_session(const std::string& id, const std::function<void(sessions::LiveSession&)>& f);
  std::string text_of(const std::string& id);
  std::uint64_t end_offset_of(const std::string& id);

  void pump(const std::string& id, std::string chunk);
  // The frames sent to one window, in order.
  std::vector<Frame> frames_for(const std::string& label) const;

  std::shared_ptr<FakeMonotonic> clock_ = std::make_shared<FakeMonotonic>();
  std::shared_ptr<host::RecordingDesktopLink> link_;
  std::shared_ptr<host::HostCore> core_;
};

// The device messages of one type.
std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& messages,
                                    const std::string& type);

}  // namespace pellora::pump_test
