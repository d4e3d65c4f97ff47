#pragma once
// What the terminal keeper holds: its sessions, the attached client and what it knows of that
// client's life, all behind the one lock "host state".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keeper/input_queue.h"
#include "keeper/outgoing_queue.h"
#include "keeper/ring.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "wire/control.h"

namespace pellora::keeper {

// The keeper's monotonic clock. Every timed decision of the keeper reads it through the state, so
// tests can move time on by hand.
using KeeperInstant = std::chrono::steady_clock::time_point;
using KeeperClock = std::function<KeeperInstant()>;
inline KeeperInstant keeper_steady_now() { return std::chrono::steady_clock::now(); }

// What the keeper knows of its client's life, for starting it again when it leaves and for ending
// itself when it has nothing left to keep.
struct AppLifecycle {
  std::vector<std::string> relaunch;         // the client's relaunch arguments, kept after it leaves
  std::deque<KeeperInstant> restarts;        // counted restarts, oldest first, for the 300 s window
  std::optional<std::string> exe;            // the last attached client's executable
  std::optional<KeeperInstant> app_gone_since;  // when the client left (or the first check saw none)
  std::optional<KeeperInstant> last_restart;    // when the keeper last started the client again
  std::optional<KeeperInstant> idle_since;      // since when there has been no client and no session
  std::uint32_t refresh_pid = 0;             // the client named by the last refresh taken
  std::optional<KeeperInstant> refresh_at;   // when that refresh was taken; consumed on departure
  bool handoff = false;                      // the client announced that it is leaving
  bool closed_by_refresh = false;            // the last client left within 15 s of its refresh
  bool clean_next = false;                   // the next restart uses the clean environment
};

struct KeeperSession {
  std::uint64_t token = 0;  // unique per session: threads act only while the map holds this token
  std::shared_ptr<InputQueue> input;
  std::optional<std::string> meta;
  KeeperRing ring;
  std::optional<std::uint32_t> pid;
  bool exited = false;
  std::uint32_t exit_code = 0;
  platform::PtyMaster master;
  platform::PtyProcess process;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool attached = true;

  // Closes the console and stops the input writer. Safe to call more than once.
  void release();
  ~KeeperSession() { release(); }
};

// The attached client: where its frames go, its generation and its process.
struct AttachedApp {
  std::shared_ptr<OutgoingQueue> queue;
  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
  std::shared_ptr<const platform::PidFd> process;  // pinned when the connection was accepted
};

struct KeeperState {
  std::mutex lock;  // "host state"
  AppLifecycle lifecycle;
  std::map<std::string, std::unique_ptr<KeeperSession>> sessions;
  std::optional<AttachedApp> app;
  std::uint64_t next_generation = 0;
  std::uint64_t next_token = 0;
  KeeperClock clock = keeper_steady_now;
  // The bound of each connection's outgoing queue.
  std::size_t outgoing_cap = kOutgoingCapBytes;
};

// Queues a frame for the attached client; dropped when there is none or it no longer takes frames.
// The caller holds the lock.
void keeper_send_to_app(KeeperState& state, const wire::Control& message);
void keeper_send_data_to_app(KeeperState& state, const std::string& id,
                             std::span<const std::uint8_t> bytes);

// The keeper's welcome: protocol, its pid and executable, the attached client's pid and every
// kept session. The caller holds the lock.
wire::Control keeper_welcome_identity(const KeeperState& state);

// Encodes and queues one message on a connection's queue; false when it was not taken.
bool queue_control(OutgoingQueue& queue, const wire::Control& message);

}  // namespace pellora::keeper
