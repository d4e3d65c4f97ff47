#pragma once
// A session's taskbar tracker: what its program reported through progress sequences, the implicit
// busy display while the session is active without a report, and the time the shown state last
// changed. Every operation returns whether the shown state changed (then `since` is stamped); the
// callers broadcast the session's taskbar and push its project's taskbar when it did.
//
// The shown (effective) state is the reported state when there is one, else indeterminate while
// busy, else clear. A change is a different state, or the same value, error or paused state with
// another progress.
//
// Everything here runs with "desktop state" held by the caller.

#include <chrono>
#include <cstdint>

#include "host/records/workspace_records.h"
#include "host/model/session_stream.h"

namespace pellora::host {

state::TaskbarProgress taskbar_effective(const stream::TaskbarTracker& tracker);

// One progress report of the program: a state other than clear is stored with its progress and
// marks the run as having reported; clear empties the reported state and ends the busy display.
bool taskbar_tracker_report(stream::TaskbarTracker& tracker, state::TaskbarState state,
                            std::uint32_t progress, std::int64_t unix_ms);

// The session's activity changed. Going active shows busy when nothing is reported, notes `now` as
// the last-busy instant and clears the reported flag; going idle ends the busy display, forgets the
// instant and drops a reported value, indeterminate or paused state (an error stays).
bool taskbar_note_activity(stream::TaskbarTracker& tracker, bool active,
                           std::chrono::steady_clock::time_point now, std::int64_t unix_ms);

// While the session stays idle: drops a reported value, indeterminate or paused state.
bool taskbar_drop_busy(stream::TaskbarTracker& tracker, std::int64_t unix_ms);

// Whether the tracker keeps the computer busy: a reported value, indeterminate or paused state.
bool taskbar_holds_busy(const stream::TaskbarTracker& tracker);

}  // namespace pellora::host
