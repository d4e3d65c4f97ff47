#pragma once
// The host's side of every control request: the table of operations, what each answers, and the
// follow-up action that stop and takeover leave to run once their answer is out.
//
// Exactly 14 op names exist, matched exactly and case-sensitively. This build runs two of them:
//   hello     {build, exe, mode, pid, protocol, sessionId, sid, version} about this process;
//   takeover  a starting host asks this one to leave: {action, pid, sessionId} with action "handOff"
//             when both run in the same login session (the terminals stay in the keeper for the
//             newcomer) and "end" when the caller names another session, plus the follow-up that
//             does it; {action: "leaving", pid} without a follow-up once a stop or takeover was
//             already accepted. Only a client that passes the UI socket's peer check (same user,
//             same login session, pinned at accept) may ask: any other is answered "unavailable"
//             and changes nothing.
// The other twelve (status, stop, pair, power.set, power.status, devices.list, devices.revoke,
// update.check, update.install, settings.reset, firewall.refresh, default_terminal.set) answer
// "unavailable" "<op> is not available in this build yet"; any other name "unknown_op"
// "<op> is not an op this host knows".
//
// Result objects are generic JSON: their keys come out in ascending byte order at every level.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/control/control_handler.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::control {

// Every op name the control socket knows.
inline constexpr std::array<std::string_view, 14> kControlOpNames = {
    "hello",          "status",         "stop",           "pair",
    "takeover",       "power.set",      "power.status",   "devices.list",
    "devices.revoke", "update.check",   "update.install", "settings.reset",
    "firewall.refresh", "default_terminal.set"};

// The op handler record: one per host process, made when the host starts its services and shared
// by every control connection. The host fills in the slots; empty slots do nothing.
struct ControlOps {
  // The host's shared core (used by the ops that later builds add).
  std::shared_ptr<host::HostCore> core;
  // The host's updater: an empty slot in this build.
  std::shared_ptr<void> updater;
  // When the host started serving (taken when the record is made).
  std::chrono::system_clock::time_point serving_since = std::chrono::system_clock::now();
  // Set by the first accepted stop or takeover, never cleared; changed only through
  // control_op_claim_leave.
  std::atomic<bool> leave_claimed{false};

  // ---- what hello and takeover read about processes; empty slots read the system ----

  // The headless flag of this process ("headless" in hello's mode, else "ui"). Empty: the
  // process-wide headless flag.
  std::function<bool()> headless;
  // The login session of a process as a number (4294967295 for a process outside any session);
  // none when it cannot be read. Asked for this process's own session. Empty:
  // /proc/<pid>/sessionid.
  std::function<std::optional<std::uint32_t>(pid_t)> session_of;

  // ---- the takeover follow-ups, run on a thread of their own after the answer is out ----

  // action "end": this host ends its sessions and leaves.
  std::function<void()> end_sessions_for_takeover;
  // action "handOff": the sessions stay in the terminal keeper for the new host, and this host
  // leaves.
  std::function<void()> hand_over_for_update;
};

// The result of hello.
struct HelloRecord {
  std::string version;                   // the program's version text
  std::uint64_t build = 0;               // the 14-digit build stamp as a number (0 when missing)
  std::uint32_t protocol = kControlProtocolVersion;
  std::uint32_t pid = 0;                 // this process
  std::optional<std::uint32_t> session_id;  // its login session; none when unreadable
  std::string mode;                      // "headless" or "ui"
  std::optional<std::string> exe;        // the running executable, as valid UTF-8
  std::optional<std::string> sid;        // the uid this process runs as, in decimal

  bool operator==(const HelloRecord&) const = default;
};

// The record as a generic JSON object: build, exe, mode, pid, protocol, sessionId, sid, version.
nlohmann::json hello_record_json(const HelloRecord& record);

// hello: facts about this process; touches no lock of the host.
HelloRecord control_op_hello(const ControlOps& ops);

// Atomically claims the leave: true for the one caller that found it open.
bool control_op_claim_leave(ControlOps& ops);

// The caller's login session as takeover reads it, given the session its socket showed
// (`peer_session`, the only source the caller cannot choose): args.sessionId when it is a JSON
// integer (written without fraction or exponent) in 0..=4294967295, so a caller that names another
// session than its own counts as one of that session; otherwise `peer_session`.
std::optional<std::uint32_t> takeover_caller_session(const nlohmann::json& args,
                                                     std::optional<std::uint32_t> peer_session);

// takeover, run inline. A caller that fails the peer check is answered "unavailable" and logged
// under "takeover" "pid {} in login session {} may not take over (this is session {}); refused".
// Otherwise logs "pid {} in session {} asked to take over (this is session {}): {}" with each value
// as Some(<n>) or None and the action as HandOff or End.
OpOutcome control_op_takeover(const std::shared_ptr<ControlOps>& ops, const nlohmann::json& args,
                              const ControlCaller& caller);

// Runs the named op and gives its outcome. Runs on the control thread.
boost::asio::awaitable<OpOutcome> control_op_dispatch(std::shared_ptr<ControlOps> ops,
                                                      std::string op, nlohmann::json args,
                                                      ControlCaller caller, ControlEventSink events);

// The handler the control server runs: control_op_dispatch over the shared record.
ControlHandler control_ops_handler(std::shared_ptr<ControlOps> ops);

}  // namespace pellora::control
