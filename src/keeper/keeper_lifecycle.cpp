/*
 * Decides what happens to the keeper when its attached client goes away: wait, start the client
 * again, give up, or exit. Departures and side-connection requests leave marks in the state's
 * lifecycle record, and a periodic check reads those marks together with the number of live
 * sessions to choose an action. The check runs under the state's lock and fills a step by value,
 * which is then carried out after the lock is released. The lifecycle_ helpers and
 * restart_decision take no lock themselves, so a caller sharing the record must already hold it.
 */
#include "keeper/keeper_lifecycle.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/clean_environment.h"
#include "common/debug_log.h"
#include "common/process_identity.h"
#include "keeper/keeper_session.h"

namespace pellora::keeper {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wire::Control;

namespace {

constexpr std::string_view kTag = "terminal-keeper";
constexpr std::string_view kServiceFlag = "--service";

// A client that leaves within this long of a refresh naming it was closed by that refresh.
constexpr auto kRefreshWindow = 15s;
// Counted restarts within this window; the fourth attempt within it gives up.
constexpr auto kRestartWindow = 300s;
constexpr std::size_t kRestartsPerWindow = 3;
// Whole seconds.
constexpr long kIdleExitSeconds = 10;
// Measured from the last restart while the restarted client has not attached; an attach or a
// departure clears that mark, and the grace periods below apply again.
constexpr long kBetweenRestartsSeconds = 60;
constexpr long kHandoffGraceSeconds = 60;
constexpr long kServiceGraceSeconds = 30;
constexpr long kGraceSeconds = 1;

void log(const std::string& line) { state::debug_log_echo(kTag, line); }

// now − since, or zero when `since` lies in the future.
std::chrono::steady_clock::duration elapsed(KeeperInstant since, KeeperInstant now) {
  return now > since ? now - since : std::chrono::steady_clock::duration::zero();
}

// The cast drops the fraction, so 9.9 s counts as 9 and a limit of 10 is met only from 10.0 s on.
bool whole_seconds_at_least(KeeperInstant since, KeeperInstant now, long seconds) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed(since, now)).count() >= seconds;
}

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// An optional pid as the log shows it: Some(123) or None.
std::string optional_pid_text(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// Reads state.app without locking; the callers here already hold state.lock.
std::optional<std::uint32_t> attached_pid(const KeeperState& state) {
  if (!state.app) return std::nullopt;
  return state.app->pid;
}

}  // namespace

// ---- the lifecycle record ----

void lifecycle_attach(AppLifecycle& lifecycle, std::string exe, std::vector<std::string> relaunch) {
  // The counted restarts stay, so a client that attaches and soon dies again still uses up the
  // restart allowance. Clearing last_restart means its next departure is judged by the short
  // grace, not by the 60 s between attempts.
  lifecycle.exe = std::move(exe);
  lifecycle.relaunch = std::move(relaunch);
  lifecycle.handoff = false;
  lifecycle.closed_by_refresh = false;
  lifecycle.refresh_at.reset();
  lifecycle.app_gone_since.reset();
  lifecycle.last_restart.reset();
  lifecycle.idle_since.reset();
}

bool lifecycle_has_service_flag(const AppLifecycle& lifecycle) {
  return has_arg(lifecycle.relaunch, kServiceFlag);
}

bool lifecycle_restart_clean(const AppLifecycle& lifecycle) {
  // clean_next is set by restart_decision, so this answer fits a restart only when asked after
  // that decision.
  if (lifecycle.clean_next) return true;
  return !has_arg(lifecycle.relaunch, state::kArgKeepEnvironment);
}

std::vector<std::string> lifecycle_relaunch_flags(const AppLifecycle& lifecycle) {
  std::vector<std::string> out;
  // The order comes from this list and not from the relaunch list, and other entries are dropped:
  // "--keep-environment", "--service", "--headless" gives "--headless", "--keep-environment".
  for (std::string_view flag :
       {std::string_view(state::kArgHeadless), std::string_view(state::kArgCleanEnvironment),
        std::string_view(state::kArgKeepEnvironment)}) {
    if (has_arg(lifecycle.relaunch, flag)) out.emplace_back(flag);
  }
  return out;
}

void lifecycle_refresh_check(AppLifecycle& lifecycle, std::uint32_t pid, KeeperInstant now) {
  // Taking the mark out lets one refresh excuse one departure at most, even when the pid or the
  // time does not match.
  std::optional<KeeperInstant> at = std::exchange(lifecycle.refresh_at, std::nullopt);
  lifecycle.closed_by_refresh =
      at && pid == lifecycle.refresh_pid && elapsed(*at, now) <= kRefreshWindow;
}

// Tests run in a fixed order: idle first, then the waiting time, then whether an executable is
// known, and last the restart allowance. An attempt that is still waiting therefore uses up none
// of the allowance.
SupervisionAction restart_decision(AppLifecycle& lifecycle, std::size_t live, KeeperInstant now) {
  const bool service = lifecycle_has_service_flag(lifecycle);
  // Nothing to keep: no live session, and no refreshed client owed a restart (a service is not
  // started again for a refresh alone).
  const bool idle = live == 0 && (!lifecycle.closed_by_refresh || service);
  if (idle) {
    // The idle time starts at the first idle check, not at the client's departure, and any check
    // that is not idle starts it over.
    if (!lifecycle.idle_since) lifecycle.idle_since = now;
    return whole_seconds_at_least(*lifecycle.idle_since, now, kIdleExitSeconds)
               ? SupervisionAction::IdleExit
               : SupervisionAction::Wait;
  }
  lifecycle.idle_since.reset();

  // A set last_restart means a restart was made and no client has attached since; it gets 60 s to
  // appear before another attempt.
  if (lifecycle.last_restart) {
    if (!whole_seconds_at_least(*lifecycle.last_restart, now, kBetweenRestartsSeconds)) {
      return SupervisionAction::Wait;
    }
  } else {
    // Without a recorded departure, as when no client has attached yet, the grace runs from the
    // first check that gets here.
    if (!lifecycle.app_gone_since) lifecycle.app_gone_since = now;
    // A handoff outranks the service flag: a service being handed off gets 60 s, not 30.
    const long grace = lifecycle.handoff ? kHandoffGraceSeconds
                       : service         ? kServiceGraceSeconds
                                         : kGraceSeconds;
    if (!whole_seconds_at_least(*lifecycle.app_gone_since, now, grace)) {
      return SupervisionAction::Wait;
    }
  }

  if (!lifecycle.exe) return SupervisionAction::GiveUp;

  // The mark is spent on this one restart, which is not counted. If the client does not come back,
  // later attempts are counted as usual, or with no live session the idle countdown begins.
  const bool refreshed = std::exchange(lifecycle.closed_by_refresh, false);
  lifecycle.clean_next = refreshed;
  if (!refreshed) {
    // Exactly 300 s ago still counts.
    while (!lifecycle.restarts.empty() && elapsed(lifecycle.restarts.front(), now) > kRestartWindow) {
      lifecycle.restarts.pop_front();
    }
    // With restarts counted at 0, 60 and 120 s, an attempt at 300 s gives up because all three
    // still count; at 301 s the first has been dropped and the restart goes ahead.
    if (lifecycle.restarts.size() >= kRestartsPerWindow) return SupervisionAction::GiveUp;
    lifecycle.restarts.push_back(now);
  }
  lifecycle.last_restart = now;
  lifecycle.handoff = false;
  return SupervisionAction::Restart;
}

// ---- the client's departure and the side connections' requests ----

void keeper_after_disconnect(KeeperState& state, std::uint64_t generation, std::uint32_t pid) {
  std::lock_guard lock(state.lock);
  // A client that a newer one replaced leaves nothing behind to forget.
  if (!state.app || state.app->generation != generation) return;
  // From here on the supervision check sees no client and begins deciding; the sessions themselves
  // keep running.
  state.app.reset();
  for (auto& [id, session] : state.sessions) session->attached = false;

  const KeeperInstant now = state.clock();
  AppLifecycle& lifecycle = state.lifecycle;
  lifecycle.app_gone_since = now;
  lifecycle.last_restart.reset();
  // Must come before the reason is chosen, since it sets closed_by_refresh. A refresh takes
  // precedence over a handoff in the log.
  lifecycle_refresh_check(lifecycle, pid, now);
  const char* reason = lifecycle.closed_by_refresh ? "closed by a refresh"
                       : lifecycle.handoff         ? "handoff"
                                                   : "no goodbye";
  log(fmt::format("app pid={} left ({})", pid, reason));
}

void keeper_refresh_app(const std::shared_ptr<KeeperState>& state, OutgoingQueue& queue,
                        const wire::KeeperFrame& frame, std::uint32_t side_pid,
                        const std::string& side_exe) {
  const auto* control = std::get_if<Control>(&frame);
  if (!control) return;

  if (std::holds_alternative<Control::BeginHandoff>(control->msg)) {
    std::lock_guard lock(state->lock);
    // Set even when no client is attached. It lengthens the grace to 60 s and lasts until a client
    // attaches or a restart is made.
    state->lifecycle.handoff = true;
    keeper_send_to_app(*state, Control{Control::PrepareHandoff{}});
    const auto app = attached_pid(*state);
    log(fmt::format("handoff requested by pid={} exe={}, app={}", side_pid, side_exe,
                    optional_pid_text(app)));
    queue_control(queue, Control{Control::HandoffStarted{app}});
    return;
  }

  if (const auto* refresh = std::get_if<Control::Refresh>(&control->msg)) {
    std::lock_guard lock(state->lock);
    const auto app = attached_pid(*state);
    // Only a refresh naming the attached client leaves a mark, so a stale pid cannot turn a later
    // crash into an uncounted restart.
    if (app && *app == refresh->app_pid) {
      state->lifecycle.refresh_pid = refresh->app_pid;
      state->lifecycle.refresh_at = state->clock();
      log(fmt::format("refresh asked by pid={}: app pid={} is about to be closed, and comes back "
                      "clean, not counted as a crash",
                      side_pid, refresh->app_pid));
    } else {
      log(fmt::format("refresh asked by pid={} for pid={}, but the app is {}: not taken", side_pid,
                      refresh->app_pid, optional_pid_text(app)));
    }
    // Answered whether or not the refresh was taken, with the pid really attached, or none.
    queue_control(queue, Control{Control::Refreshing{app}});
  }
  // Everything else on a side connection is ignored.
}

// ---- supervision ----

SupervisionStep keeper_supervise_check(KeeperState& state) {
  std::lock_guard lock(state.lock);
  AppLifecycle& lifecycle = state.lifecycle;
  SupervisionStep step;
  if (state.app) {
    lifecycle.idle_since.reset();
    return step;
  }
  // Exited sessions can still be in the map, but they do not keep the keeper alive.
  const auto live = static_cast<std::size_t>(
      std::count_if(state.sessions.begin(), state.sessions.end(),
                    [](const auto& entry) { return !entry.second->exited; }));
  // Must run before the clean flag is read below, because it updates clean_next.
  step.action = restart_decision(lifecycle, live, state.clock());
  step.exe = lifecycle.exe.value_or(std::string());
  step.args = lifecycle_relaunch_flags(lifecycle);
  step.clean = lifecycle_restart_clean(lifecycle);
  return step;
}

void keeper_supervise_carry_out(KeeperState& state, const SupervisionStep& step) {
  switch (step.action) {
    case SupervisionAction::Wait:
      return;
    case SupervisionAction::Restart:
      try {
        // The thread is detached and may outlive the step, so it captures its own copies.
        std::thread([exe = step.exe, args = step.args, clean = step.clean] {
          state::debug_set_thread_label("terminal-keeper");
          keeper_relaunch_clean_environment(exe, args, clean);
        }).detach();
      } catch (const std::system_error&) {
        // Without a thread the restart is made here, holding up the connections a moment.
        keeper_relaunch_clean_environment(step.exe, step.args, step.clean);
      }
      return;
    case SupervisionAction::GiveUp:
      keeper_end_all_and_exit(state, "the app could not be restarted");
    case SupervisionAction::IdleExit:
      log("no sessions and no app; exiting");
      ::_exit(0);
  }
}

asio::awaitable<void> keeper_supervise(std::shared_ptr<KeeperState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    SupervisionStep step = keeper_supervise_check(*state);
    keeper_supervise_carry_out(*state, step);
    // Set after the check is carried out, so the time that work takes adds to the 250 ms.
    timer.expires_after(kSupervisionPeriod);
    boost::system::error_code ignored;
    // The error goes into a variable instead of being thrown, so a cancelled wait leads to the
    // next check and does not end the loop.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void keeper_relaunch_clean_environment(const std::string& exe, const std::vector<std::string>& args,
                                       bool clean) {
  state::ProcessCommand command;
  // Two more than the flags: the executable and the possible "--environment-cleaned".
  command.argv.reserve(args.size() + 2);
  command.argv.push_back(exe);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  std::string suffix;
  if (clean) {
    auto made = state::command_use_default_environment(command);
    if (made) {
      // Added only once the environment was really made, so the client is not told of a cleaning
      // that failed.
      command.argv.emplace_back(state::kArgEnvironmentCleaned);
      suffix = " in a clean environment";
    } else {
      log(fmt::format("no clean environment ({}); relaunching in this one", made.error()));
    }
  }
  log(fmt::format("relaunching the app{}: {} {}", suffix, exe, args));
  auto started = state::spawn_detached(command, "the app");
  // Nothing is retried here; last_restart is already set, so the supervision makes its next
  // attempt after 60 s if sessions still live.
  if (!started) log(fmt::format("relaunch failed: {}", started.error()));
}

}  // namespace pellora::keeper
