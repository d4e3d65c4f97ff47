/*
 * Folds a tracker's reported state, its progress and its busy flag into one shown state, and tells
 * the caller when that shown state moved. The three mutating functions share one pattern: take the
 * shown state, edit the tracker, then let note_change compare the two and stamp `since`. An edit
 * that leaves the display alike, such as going active under a report, therefore returns false and
 * keeps the old stamp.
 */
#include "host/road/session_taskbar.h"

#include <optional>

#include "host/records/host_helpers.h"

namespace pellora::host {

namespace {

using state::TaskbarState;

bool is_busy_state(std::optional<TaskbarState> state) {
  return state == TaskbarState::Value || state == TaskbarState::Indeterminate ||
         state == TaskbarState::Paused;
}

bool shown_differs(const state::TaskbarProgress& before, const state::TaskbarProgress& after) {
  if (before.state != after.state) return true;
  // An indeterminate state reported again with another number is no change, because that number is
  // not shown.
  return state::taskbar_state_has_progress(after.state) && before.progress != after.progress;
}

// Stamps `since` when the shown state moved away from `before`.
bool note_change(stream::TaskbarTracker& tracker, const state::TaskbarProgress& before,
                 std::int64_t unix_ms) {
  if (!shown_differs(before, taskbar_effective(tracker))) return false;
  tracker.since = format_rfc3339_ms(unix_ms);
  return true;
}

}  // namespace

state::TaskbarProgress taskbar_effective(const stream::TaskbarTracker& tracker) {
  if (tracker.reported) {
    state::TaskbarProgress shown{*tracker.reported, 0};
    if (state::taskbar_state_has_progress(*tracker.reported)) shown.progress = tracker.progress;
    return shown;
  }
  if (tracker.busy) return {TaskbarState::Indeterminate, 0};
  return {};
}

bool taskbar_tracker_report(stream::TaskbarTracker& tracker, TaskbarState state,
                            std::uint32_t progress, std::int64_t unix_ms) {
  const auto before = taskbar_effective(tracker);
  if (state == TaskbarState::Clear) {
    // The old progress number stays in the tracker; taskbar_effective reads it only under a
    // report, and a new report overwrites it first.
    tracker.reported.reset();
    tracker.busy = false;
  } else {
    tracker.reported = state;
    tracker.progress = progress;
    tracker.reported_while_busy = true;
  }
  return note_change(tracker, before, unix_ms);
}

bool taskbar_note_activity(stream::TaskbarTracker& tracker, bool active,
                           std::chrono::steady_clock::time_point now, std::int64_t unix_ms) {
  const auto before = taskbar_effective(tracker);
  if (active) {
    // A busy flag raised before a report stays set beneath it and shows again if taskbar_drop_busy
    // removes the report.
    if (!tracker.reported) tracker.busy = true;
    tracker.last_busy_at = now;
    tracker.reported_while_busy = false;
  } else {
    tracker.busy = false;
    tracker.last_busy_at.reset();
    if (is_busy_state(tracker.reported)) tracker.reported.reset();
  }
  return note_change(tracker, before, unix_ms);
}

bool taskbar_drop_busy(stream::TaskbarTracker& tracker, std::int64_t unix_ms) {
  const auto before = taskbar_effective(tracker);
  if (is_busy_state(tracker.reported)) tracker.reported.reset();
  return note_change(tracker, before, unix_ms);
}

bool taskbar_holds_busy(const stream::TaskbarTracker& tracker) {
  return is_busy_state(tracker.reported);
}

}  // namespace pellora::host
