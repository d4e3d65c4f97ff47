#pragma once
// Whether each session is busy ("active") or waiting ("idle"): the per-session state machine, the
// shell-integration marks it holds back while a program still runs under the shell, the completion
// test of a finished run, and the activity step the output pump runs for every chunk.
//
// The state machine keeps a current state and a published one. Going idle is published at once;
// going active only once it has lasted 250 ms on the monotonic clock. A published change carries
// the RFC 3339 text of the system time it was published at.
//
// Everything that touches a session runs with "desktop state" held by the caller and takes no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/road_seams.h"
#include "host/store/state_file.h"
#include "host/model/session_stream.h"

namespace pellora::sessions {
struct LiveSession;
}

namespace pellora::host {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr auto kActivePublishDelay = std::chrono::milliseconds(250);
inline constexpr auto kHeldMarksReleaseDelay = std::chrono::milliseconds(500);
// The TUI rule: idle once the last spontaneous output is this old.
inline constexpr std::uint64_t kSettledAfterMs = 2000;

// ---- the state machine ----

// Publishes `current` when it differs from `published`: idle at once, active once `changed_at` is
// at least 250 ms old (a `now` before it counts as 0 ms). None when nothing is published.
std::optional<ActivityChange> activity_set_state(stream::SessionActivity& activity, SteadyTime now,
                                                 std::int64_t unix_ms);

// The user pressed Enter. In canonical mode: the session awaits output after typing, is no longer
// at a prompt and, when idle, turns active now. Then publishes as activity_set_state does.
std::optional<ActivityChange> activity_note_input(stream::SessionActivity& activity, SteadyTime now,
                                                  std::int64_t unix_ms);

// Recomputes the current state and publishes. `quiet`: the program printed a line and stayed quiet;
// `settled`: its last spontaneous output is at least 2000 ms old; `output_arrived` and
// `output_counts` come from the output path (the sweep passes false for both). In a TUI the state
// follows `output_counts` (active) and `settled` (idle); in canonical mode a running program or held
// output makes it active, a prompt, a shell with only nested shells, or quiet without typing or
// shell integration make it idle. Marks, when given, decide instead: active exactly when the last
// one is a command start.
std::optional<ActivityChange> activity_update(stream::SessionActivity& activity,
                                              std::span<const stream::ShellMark> marks,
                                              state::TuiMode mode, bool quiet, bool settled,
                                              bool output_arrived, bool output_counts,
                                              SteadyTime now, std::int64_t unix_ms);

// ---- held marks ----

// The marks of one output chunk, given whether a program still runs under the shell (`hold`).
// Without hold: marks, when there are any, discard the held ones and are all returned. With hold:
// when the last mark is not a command start, the marks other than command starts replace the held
// marks (stamped with `unix_ms`, no release timer); when it is, the held marks are discarded. Only
// the command starts are returned then, in order.
std::vector<stream::ShellMark> session_note_activity(stream::SessionActivity& activity,
                                                     std::vector<stream::ShellMark> marks,
                                                     bool hold, std::int64_t unix_ms);

// The sweep's release of held marks. While `hold` is true the release timer is cleared; otherwise
// it starts at the first call and, once it is 500 ms old, the held marks come back (the held list
// is emptied and `marks_replayed` set with the time they were held). Nothing held: nothing comes.
std::vector<stream::ShellMark> held_marks_release(stream::SessionActivity& activity, bool hold,
                                                  SteadyTime now, const std::string& session_id);

// ---- completion ----

// A time-stamp text as Unix nanoseconds split in seconds and nanoseconds: "YYYY-MM-DDTHH:MM:SS",
// an optional fraction of 1 to 9 digits, then "Z" or an offset "+HH:MM" / "-HH:MM" ("t" and "z"
// are accepted too). None for anything else.
struct UnixInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
std::optional<UnixInstant> parse_rfc3339(std::string_view text);

struct ElapsedVerdict {
  std::optional<CompletedRun> run;
  bool look_here = false;
};

// The completion test. Only a change from active to idle without recent input whose two texts
// parse counts: a run of at least `threshold_ms` is completed (and marks the session for attention);
// a shorter one marks it only when `flag` is set. Anything else: no run, no mark.
ElapsedVerdict elapsed_exceeds(bool was_active, std::string_view start, bool now_active,
                               std::string_view end, std::uint64_t threshold_ms, bool recent_input,
                               bool flag);

// The stored completion threshold snapped to the nearest of 5000, 8000, 15000, 30000, 60000,
// 120000, 240000, 480000, 900000, 1800000, 3600000 ms; a tie takes the smaller.
std::uint64_t completion_threshold_ms(const state::Settings& settings);

// The title a completion is announced under: the title set while the last command ran, else that
// command's line, else the tab title.
std::string completion_title(const sessions::LiveSession& s);

// ---- the activity step ----

// What session_activity_publish did: the published change, if any; whether the record's taskbar
// changed; the completion verdict of the change (empty without one).
struct ActivityPublished {
  std::optional<ActivityChange> change;
  bool taskbar_changed = false;
  ElapsedVerdict verdict;
};

// The part of an activity step the output path and the sweep share, in this order: activity_update
// with the given marks and flags, a published change copied onto the session record; the taskbar
// tracker following the change (taskbar_note_activity) or, with the session idle and published
// idle, dropping a busy report (taskbar_drop_busy); the effective taskbar copied onto the record
// when it or `taskbar_reported` (the caller's own reports changed it) says so; and, for a change,
// the completion test against `threshold_ms` with the session's recent input.
ActivityPublished session_activity_publish(sessions::LiveSession& s,
                                           std::span<const stream::ShellMark> marks, bool quiet,
                                           bool settled, bool output_arrived, bool output_counts,
                                           bool taskbar_reported, std::uint64_t threshold_ms,
                                           SteadyTime now, std::int64_t unix_ms);

// ---- the output path ----

// Whether a program runs under the session's shell, judged from a fresh process table: only when
// the chunk carried a mark other than a command start, the shell's pid is known and the probe time
// is set; programs started before the probe time count only through the shells among them.
bool running_program_probe(bool marks_seen, std::optional<std::int64_t> probe_since_ms,
                           std::optional<std::uint32_t> shell_pid);

// The activity step of one output chunk: the marks held back or applied, the held-output test,
// activity_update, the taskbar tracker and the completion test. The new activity and taskbar are
// stored on the record; what the pump announces comes back.
PumpActivityOutcome session_activity_step(HostCore& core, sessions::LiveSession& s,
                                          const PumpActivityInput& input);

// Puts the tracker's hooks on the road: the answer to an Enter and the output step.
void activity_road_install(RoadSeams& road);

}  // namespace pellora::host
