#pragma once
// What the session input tests share: a host core with a hand-moved monotonic clock and a fixed wall
// clock, live sessions whose writer queue the test reads, and the road's hooks recording every call
// together with whether "desktop state" was free at the time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "host/model/channel.h"
#include "host/model/pty_session.h"
#include "host/core/host_core.h"

namespace pellora::input_test {

using Instant = std::chrono::steady_clock::time_point;

class InputRoad : public sessions_test::SessionsTest {
 protected:
  // 2026-01-02T03:04:05.678Z
  static constexpr std::int64_t kWallMs = 1767323045678;

  void SetUp() override;

  // Adds a live session of 80x24 with an empty writer queue of 256 entries that the test reads.
  sessions::LiveSession& add_session(const std::string& id, const std::string& project = "p",
                                     const std::string& status = "running",
                                     state::TuiMode mode = state::TuiMode::Canonical);
  sessions::LiveSession& live(const std::string& id);
  // What the session's writer queue got since the last call.
  std::vector<std::string> sent(const std::string& id);

  // Whether another thread can take "desktop state" right now.
  bool desktop_state_free();

  Instant now_ = Instant{} + std::chrono::hours(1);
  std::map<std::string, sessions::Receiver<std::string>> queues_;

  // ---- what the hooks saw ----
  struct Recall {
    std::string id;
    bool notice_pending;
    bool changed;
    bool operator==(const Recall&) const = default;
  };
  int keep_awake_ = 0;
  std::vector<Recall> recalls_;
  std::vector<std::pair<std::string, wire::GridEpoch>> grids_;
  std::vector<std::string> activity_broadcasts_;
  int desktop_broadcasts_ = 0;
  // Every hook that must run with the lock released found it free.
  bool hooks_unlocked_ = true;
  // The activity tracker's answer to the next Enter.
  std::optional<host::ActivityChange> next_activity_;
  // The reply class of given inputs; anything else is not a reply.
  std::map<std::string, host::ReplyClass> replies_;
};

}  // namespace pellora::input_test
