/*
 * Changes the stored settings and brings the running process in line with them. A plain setter
 * passes a small write step, and an effect where it needs one, to set_and_broadcast, which saves
 * through write_settings, runs the effect and broadcasts. The desktop state lock is held for the
 * write and the save and is released before effects and broadcasts, since effects such as
 * allow_keep_awake take it again. Resetting a scope and selecting a shell for a session follow the
 * same order with steps of their own.
 */
#include "host/desktop/settings_ops.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/process_flags.h"
#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/road/notice_outbox.h"
#include "host/sessions/session_ops.h"
#include "host/store/save_rollback.h"
#include "host/store/state_store.h"
#include "host/stream/scheme_ids.h"
#include "host/view/snapshot.h"

namespace pellora::sessions {

using host::HostCore;
using host::NamedGuard;

namespace {

// The common pattern: write under the lock and save; a failed save restores the settings.
Status<> write_settings(HostCore& core, const std::function<void(state::Settings&)>& write) {
  // Held across both the write and the save, so no other holder of the lock sees a value that may
  // still be rolled back.
  NamedGuard guard(core.desktop_state_lock);
  auto& store = core.desktop_state.store;
  return state::save_or_roll_back(state::settings_parts(store.state), [&] {
    write(store.state.settings);
    return state::store_save_state(store);
  });
}

Status<> set_and_broadcast(HostCore& core, const std::function<void(state::Settings&)>& write,
                           const std::function<void()>& effect = {}) {
  // A failed save returns here, before the effect, so process-wide switches never run ahead of
  // what was stored.
  if (auto saved = write_settings(core, write); !saved) return saved;
  if (effect) effect();
  core.road.broadcast_desktop_state(core);
  return Ok{};
}

// Sets a keep-awake switch; a real change bumps the counter and wakes the worker.
bool switch_keep_awake(HostCore& core, std::atomic<bool>& flag, bool value) {
  // The exchange succeeds only when the flag holds the opposite of the value. With the flag false
  // and value true, the first call swaps and returns true; a second identical call fails the
  // exchange, returns false and wakes nobody.
  bool expected = !value;
  if (!flag.compare_exchange_strong(expected, value)) return false;
  auto& wakes = core.keep_awake.wakes;
  // The count must change before the notify: an atomic wait goes back to sleep when it finds the
  // value it started with.
  wakes.fetch_add(1);
  wakes.notify_all();
  return true;
}

// Applies the stored value, read again under the lock, and not one handed in by the caller. It
// ends with keep_awake_wake because the setters may change the screen setting along with this one.
void allow_keep_awake(HostCore& core, const char* why) {
  bool allowed = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    allowed = core.desktop_state.store.state.settings.keep_device_awake;
  }
  if (switch_keep_awake(core, core.keep_awake.allowed, allowed) && state::sync_debug_enabled()) {
    state::debug_log("awake", fmt::format("keep-awake allowed={} ({})", allowed, why));
  }
  keep_awake_wake(core);
}

}  // namespace

std::uint64_t completion_threshold_snap(std::uint64_t requested_ms) {
  std::uint64_t best = kCompletionThresholdSteps[0];
  auto distance = [&](std::uint64_t step) {
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge distance.
    return step > requested_ms ? step - requested_ms : requested_ms - step;
  };
  for (std::uint64_t step : kCompletionThresholdSteps) {
    // The steps ascend, so the strict comparison keeps the smaller one on a tie: 6500 is 1500 from
    // both 5000 and 8000 and gives 5000. Requests outside the table end on its first or last step.
    if (distance(step) < distance(best)) best = step;
  }
  return best;
}

Status<> settings_set_completion_notices(HostCore& core, bool enabled) {
  return set_and_broadcast(core, [&](state::Settings& s) { s.completion_notice_enabled = enabled; });
}

Status<> settings_set_mobile_completion_notices(HostCore& core, bool enabled) {
  return set_and_broadcast(
      core, [&](state::Settings& s) { s.mobile_completion_notice_enabled = enabled; },
      [&] {
        // The result is dropped: the setting is already saved, and the withdrawal does not decide
        // whether the setter succeeds.
        if (!enabled) (void)host::notices_withdraw_queued(core, false);
      });
}

Status<> settings_set_path_links(HostCore& core, bool enabled) {
  return set_and_broadcast(core, [&](state::Settings& s) { s.terminal_path_links = enabled; });
}

Status<> settings_set_forward_terminal_notices(HostCore& core, bool enabled) {
  return set_and_broadcast(
      core, [&](state::Settings& s) { s.forward_terminal_notices = enabled; },
      [&] {
        if (!enabled) (void)host::notices_withdraw_queued(core, true);
      });
}

Status<> settings_set_confirm_close(HostCore& core, bool enabled) {
  return set_and_broadcast(core, [&](state::Settings& s) { s.confirm_close_running = enabled; });
}

Status<> settings_set_confirm_close_mobile(HostCore& core, bool enabled) {
  return set_and_broadcast(core,
                           [&](state::Settings& s) { s.confirm_close_running_mobile = enabled; });
}

Status<> settings_set_follow_cwd(HostCore& core, bool enabled) {
  return set_and_broadcast(core, [&](state::Settings& s) { s.follow_working_directory = enabled; });
}

Status<> settings_set_crash_reports(HostCore& core, bool enabled) {
  return set_and_broadcast(
      core, [&](state::Settings& s) { s.crash_reports = enabled; },
      [&] { state::crash_reports_flag_set(enabled); });
}

Status<> settings_set_sync_debug(HostCore& core, bool enabled) {
  return set_and_broadcast(
      core, [&](state::Settings& s) { s.sync_debug = enabled; },
      [&] {
        if (enabled) {
          // The log is started before the switch goes on.
          state::debug_start_log("settings toggle");
          state::sync_debug_set(true);
          const auto& start = state::host_slots().start_lock_watch;
          // The lock watch is handed shared ownership of the core, so it starts only if a shared
          // owner exists and the slot is filled.
          if (auto held = core.weak_from_this().lock(); held && start) start(held);
          return;
        }
        if (state::sync_debug_enabled()) {
          // Written while the switch is still on, and only if it was on, so turning it off twice
          // logs one stop line.
          state::debug_log("boot", "sync debug log stopped (settings toggle)");
        }
        state::sync_debug_set(false);
      });
}

Status<> settings_set_keep_device_awake(HostCore& core, bool enabled) {
  return set_and_broadcast(
      core,
      [&](state::Settings& s) {
        s.keep_device_awake = enabled;
        // Together with settings_set_keep_screen_on this keeps one rule: the screen setting is on
        // only while the device setting is on. Both keys change in one save, so a rollback
        // restores the pair.
        if (!enabled) s.keep_screen_on = false;
      },
      [&] { allow_keep_awake(core, "settings toggle"); });
}

Status<> settings_set_keep_screen_on(HostCore& core, bool enabled) {
  return set_and_broadcast(
      core,
      [&](state::Settings& s) {
        s.keep_screen_on = enabled;
        if (enabled) s.keep_device_awake = true;
      },
      [&] { allow_keep_awake(core, "screen toggle"); });
}

Status<> settings_set_completion_threshold(HostCore& core, std::uint64_t threshold_ms) {
  // For example, 50000 is stored as 60000, which is 10000 away against 20000 for 30000.
  const std::uint64_t snapped = completion_threshold_snap(threshold_ms);
  return set_and_broadcast(core,
                           [&](state::Settings& s) { s.completion_notice_threshold_ms = snapped; });
}

Status<> theme_set_terminal(HostCore& core, const std::string& dark_id, const std::string& light_id,
                            std::optional<bool> high_contrast) {
  const std::string dark(stream::scheme_table_lookup(dark_id, true));
  const std::string light(stream::scheme_table_lookup(light_id, false));
  return set_and_broadcast(core, [&](state::Settings& s) {
    s.terminal_dark_scheme_id = dark;
    s.terminal_light_scheme_id = light;
    if (high_contrast) s.terminal_high_contrast = *high_contrast;
  });
}

Status<> shells_set_default(HostCore& core, const std::string& shell_id) {
  {
    // The block ends the lock before set_and_broadcast takes it for the write; an unlisted id
    // returns before anything is stored.
    NamedGuard guard(core.desktop_state_lock);
    const auto shells = host::shells_collect(core.desktop_state);
    const bool listed = std::any_of(shells.begin(), shells.end(),
                                    [&](const ShellProfile& p) { return p.id == shell_id; });
    if (!listed) return unexpected("Shell profile not found.");
  }
  return set_and_broadcast(core, [&](state::Settings& s) { s.default_shell_id = shell_id; });
}

Status<> reset_settings_scope(HostCore& core, state::ResetScope scope) {
  state::Settings now;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& store = core.desktop_state.store;
    if (auto reset = state::save_or_roll_back(state::settings_parts(store.state),
                                              [&] { return state::store_reset(store, scope); });
        !reset) {
      return reset;
    }
    // Copied under the lock so that the steps below can use the reset values after it is released.
    now = store.state.settings;
  }
  state::debug_log_echo("settings", fmt::format("reset {}", state::reset_scope_name(scope)));
  if (scope == state::ResetScope::settings || scope == state::ResetScope::all) {
    if (state::sync_debug_enabled() != now.sync_debug) {
      // Goes through the setter so that its log steps run too; this saves and broadcasts once
      // more, and is skipped when the switch already agrees.
      if (auto applied = settings_set_sync_debug(core, now.sync_debug); !applied) return applied;
    }
    state::crash_reports_flag_set(now.crash_reports);
    switch_keep_awake(core, core.keep_awake.allowed, now.keep_device_awake);
    switch_keep_awake(core, core.keep_awake.screen, now.keep_screen_on);
  }
  core.road.broadcast_desktop_state(core);
  return Ok{};
}

void keep_awake_wake(HostCore& core) {
  bool screen = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    screen = core.desktop_state.store.state.settings.keep_screen_on;
  }
  // Counts separately from the allowed flag: turning the screen setting on with both flags off
  // flips each in turn and bumps the wake counter twice.
  if (switch_keep_awake(core, core.keep_awake.screen, screen) && state::sync_debug_enabled()) {
    state::debug_log("awake", fmt::format("keep-awake screen={} (settings toggle)", screen));
  }
}

Expected<std::optional<state::TerminalSession>> sessions_select_shell(
    HostCore& core, const std::optional<std::string>& session_id, const std::string& shell_id) {
  // The default is stored first and stays stored even if no session is opened or opening one
  // fails.
  if (auto set = shells_set_default(core, shell_id); !set) return unexpected(set.error());
  if (!session_id) return std::optional<state::TerminalSession>{};
  std::string project_id;
  std::pair<std::uint16_t, std::uint16_t> size;
  bool entered = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto it = core.desktop_state.sessions.find(*session_id);
    if (it == core.desktop_state.sessions.end() || it->second.session.shell_id == shell_id) {
      return std::optional<state::TerminalSession>{};
    }
    const auto& live = it->second;
    // Copied out because the entry may change or go once the lock is released, and the new session
    // is made without it.
    project_id = live.session.project_id;
    size = {live.cols, live.rows};
    entered = live.entered;
  }
  if (project_id.empty()) return std::optional<state::TerminalSession>{};
  auto made = sessions_create_in_project(core, project_id, shell_id, size);
  if (!made) return unexpected(made.error());
  // The old session closes only after the new one exists, so a failed creation leaves it open.
  if (!entered) sessions_close(core, *session_id);
  return std::optional<state::TerminalSession>{*made};
}

}  // namespace pellora::sessions
