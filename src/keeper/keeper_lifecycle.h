#pragma once
// The keeper's bookkeeping around its attached client's comings and goings: what happens when the
// client leaves, what side connections may ask (a handoff or a refresh), and the supervision that
// starts a client again that left without a goodbye, gives up after too many restarts, and ends
// the keeper when it has neither a client nor a live session.
//
// Every decision reads time through the state's clock and compares whole seconds, so the rules can
// be driven step by step with a clock moved by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "keeper/keeper_state.h"
#include "wire/keeper_frame.h"

namespace pellora::keeper {

// How often the supervision looks at the client.
inline constexpr std::chrono::milliseconds kSupervisionPeriod{250};

// What one supervision check decided.
enum class SupervisionAction { Wait, Restart, GiveUp, IdleExit };

// A check's decision with what carrying it out needs, copied out from under the lock.
struct SupervisionStep {
  SupervisionAction action = SupervisionAction::Wait;
  std::string exe;                // the client's executable; empty when unknown
  std::vector<std::string> args;  // the relaunch flags the client gave, in their fixed order
  bool clean = false;             // whether the restart uses the user's clean environment
};

// ---- the client's departure and the side connections' requests ----

// The attached client of `generation` (hello pid `pid`) has gone: forget it, note when it left and
// why, and log "app pid={} left ({})". The end of a client that a newer one replaced does nothing.
void keeper_after_disconnect(KeeperState& state, std::uint64_t generation, std::uint32_t pid);

// A frame on a side ("replace") connection whose hello gave `side_pid` and `side_exe`. beginHandoff
// and refresh are answered on `queue` (handoffStarted, refreshing); everything else is ignored.
void keeper_refresh_app(const std::shared_ptr<KeeperState>& state, OutgoingQueue& queue,
                        const wire::KeeperFrame& frame, std::uint32_t side_pid,
                        const std::string& side_exe);

// ---- the lifecycle record ----

// A client attached: takes its executable and relaunch list, clears the handoff and refresh marks
// and every timer. Keeps the counted restarts, the refresh pid and clean_next.
void lifecycle_attach(AppLifecycle& lifecycle, std::string exe, std::vector<std::string> relaunch);

// Whether the relaunch list holds "--service".
bool lifecycle_has_service_flag(const AppLifecycle& lifecycle);

// Whether a restart uses the clean environment: after a refresh always, else unless the relaunch
// list holds "--keep-environment".
bool lifecycle_restart_clean(const AppLifecycle& lifecycle);

// Of "--headless", "--clean-environment" and "--keep-environment", those in the relaunch list, in
// that order.
std::vector<std::string> lifecycle_relaunch_flags(const AppLifecycle& lifecycle);

// Consumes the refresh mark for a client `pid` leaving at `now`: closed_by_refresh is set exactly
// when a refresh naming that pid was taken at most 15 s before.
void lifecycle_refresh_check(AppLifecycle& lifecycle, std::uint32_t pid, KeeperInstant now);

// The restart decision with no client attached and `live` sessions not yet exited. Updates the
// record's timers and, on a restart, its restart count.
SupervisionAction restart_decision(AppLifecycle& lifecycle, std::size_t live, KeeperInstant now);

// ---- supervision ----

// One check under the lock: nothing to do while a client is attached, else the restart decision.
SupervisionStep keeper_supervise_check(KeeperState& state);

// Carries a check's decision out, without the lock: a restart starts the client on a thread of its
// own (building the clean environment may take a while); giving up ends every session and the
// process; an idle exit ends the process. Returns only for a wait or a restart.
void keeper_supervise_carry_out(KeeperState& state, const SupervisionStep& step);

// The supervision task: one check at once, then one every 250 ms, for the keeper's life.
boost::asio::awaitable<void> keeper_supervise(std::shared_ptr<KeeperState> state);

// Starts the client again, detached: `exe` with `args`, in the user's clean environment with
// "--environment-cleaned" added when `clean` and that environment can be had, else in the keeper's
// own. Logs what it starts and a failure to start; does not wait for the process.
void keeper_relaunch_clean_environment(const std::string& exe, const std::vector<std::string>& args,
                                       bool clean);

}  // namespace pellora::keeper
