#pragma once
// What the snapshot, view, activity and sweep tests share: a host core whose two clocks move only
// when told, running sessions put straight into the desktop state, and road hooks that record every
// broadcast together with whether "desktop state" was held while it ran.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/model/channel.h"
#include "host/model/pty_session.h"
#include "host/core/host_core.h"

namespace pellora::snapshot_test {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kStartUnixMs = 1767225600000;

struct Clocks {
  std::atomic<std::int64_t> unix_ms{kStartUnixMs};
  std::atomic<std::int64_t> steady_ns{1'000'000'000'000};

  std::chrono::steady_clock::time_point steady() const {
    return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(steady_ns.load());
  }
  // Moves both clocks forward together.
  void advance(std::chrono::milliseconds d) {
    unix_ms += d.count();
    steady_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
};

// One call of a road hook, as the recorder saw it.
struct Call {
  std::string what;  // "activity", "taskbar", "project-taskbar", "grid", "state", "completion"
  std::string session_id;
  std::string detail;
  bool lock_held = false;  // "desktop state" was held while the hook ran
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // A running session of `project` in the desktop state.
  sessions::LiveSession& add_session(const std::string& id, const std::string& project = "p",
                                     const std::string& created_at = "2026-01-01T00:00:00+00:00");
  void with_session(const std::string& id, const std::function<void(sessions::LiveSession&)>& f);

  std::vector<Call> calls(const std::string& what = "") const;
  void clear_calls();

  std::shared_ptr<Clocks> clocks_ = std::make_shared<Clocks>();
  std::shared_ptr<host::HostCore> core_;

 private:
  void record(Call call);
  mutable std::mutex calls_mutex_;
  std::vector<Call> calls_;
  std::vector<sessions::Receiver<std::string>> inputs_;
};

}  // namespace pellora::snapshot_test
