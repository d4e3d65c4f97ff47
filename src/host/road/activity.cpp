/*
 * Decides whether a session counts as active or idle, and what follows from it: the published
 * change, the taskbar state and the verdict on a finished run. For each piece of output
 * session_activity_step gathers the evidence, session_note_activity may hold back prompt marks
 * while a program still runs, and session_activity_publish feeds the rest to activity_update. They
 * share the session's SessionActivity, where `current` is the latest judgement and `published` the
 * last one given out, with activity_set_state as the gate between them. Held marks come out later
 * through held_marks_release.
 */
#include "host/road/activity.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "host/shells/process_table.h"
#include "host/shells/process_tree.h"
#include "host/model/pty_session.h"
#include "host/records/host_helpers.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/road/session_taskbar.h"
#include "host/road/viewports.h"

namespace pellora::host {

namespace {

using state::Activity;
using stream::ShellMark;

// A mark of any other kind is treated in this code as the shell being back at its prompt.
bool is_command_start(const ShellMark& mark) { return mark.kind == stream::kMarkCommandStart; }

// Clamped at zero, so a `since` that lies after `now` reads as just happened and not as a negative
// age.
std::chrono::steady_clock::duration age(SteadyTime since, SteadyTime now) {
  return now > since ? now - since : std::chrono::steady_clock::duration{};
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before. 1970-01-01 becomes year 1969 with era 4, year of era 369 and day of year
  // 306, giving 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: January of year
  // 0000 becomes -1, which must fall in era -1 with year of era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12, as it indexes the table; parse_rfc3339 tests the month before it calls
  // this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`.
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  // `pos` moves only on success; a short text or a character that is no digit leaves it where it
  // was.
  if (pos + n > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return value;
}

// Steps over one character if it is `a`, or `b` when one is given. `pos` stays put on a mismatch,
// so the caller can go on to try something else there, as the zone part of parse_rfc3339 does.
bool expect(std::string_view text, std::size_t& pos, char a, char b = '\0') {
  if (pos >= text.size() || (text[pos] != a && (b == '\0' || text[pos] != b))) return false;
  ++pos;
  return true;
}

// The stored threshold's steps.
constexpr std::array<std::uint64_t, 11> kThresholdSteps{5000,   8000,   15000,  30000,
                                                        60000,  120000, 240000, 480000,
                                                        900000, 1800000, 3600000};

}  // namespace

// ---- the state machine ----

std::optional<ActivityChange> activity_set_state(stream::SessionActivity& a, SteadyTime now,
                                                 std::int64_t unix_ms) {
  // Active that falls back to idle before its delay is over ends here: `current` equals
  // `published` again and the short burst is not announced.
  if (a.current == a.published) return std::nullopt;
  // Only active has to last before it is published; idle goes out at once. Nothing here sets a
  // timer, so a delayed change goes out with a later call that comes after the delay.
  if (a.current == Activity::Active && age(a.changed_at, now) < kActivePublishDelay) {
    return std::nullopt;
  }
  a.published = a.current;
  // The text is the time of publishing, not `changed_at`, so a run's start is later than its first
  // sign by at least the delay.
  a.since_text = format_rfc3339_ms(unix_ms);
  return ActivityChange{a.published, a.since_text};
}

std::optional<ActivityChange> activity_note_input(stream::SessionActivity& a, SteadyTime now,
                                                  std::int64_t unix_ms) {
  // Typing at a shell prompt counts as activity straight away. In the other modes a key changes
  // nothing here, but the call can still publish a change that was waiting for its delay.
  if (a.tui_mode == state::TuiMode::Canonical) {
    a.typed = true;
    a.prompt_idle = false;
    if (a.current == Activity::Idle) {
      a.current = Activity::Active;
      a.changed_at = now;
    }
  }
  return activity_set_state(a, now, unix_ms);
}

std::optional<ActivityChange> activity_update(stream::SessionActivity& a,
                                              std::span<const ShellMark> marks,
                                              state::TuiMode mode, bool quiet, bool settled,
                                              bool output_arrived, bool output_counts,
                                              SteadyTime now, std::int64_t unix_ms) {
  const Activity before = a.current;
  // `typed` keeps a quiet shell from being judged idle after a key; the first output after that
  // key ends this protection.
  if (output_arrived) a.typed = false;
  a.tui_mode = mode;

  Activity next = before;
  // In a full-screen mode the prompt evidence is ignored: output that counts means active, a
  // settled screen means idle, and with neither the state stays as it was.
  if (mode != state::TuiMode::Canonical) {
    if (output_counts) {
      next = Activity::Active;
    } else if (settled) {
      next = Activity::Idle;
    }
  } else if (a.output_active || a.program_running) {
    // Signs of work win over signs of a prompt. Quiet alone means idle only for a shell that has
    // sent no marks so far, since with marks a silent command can still be running.
    next = Activity::Active;
  } else if (a.prompt_idle || a.shell_idle || (quiet && !a.typed && !a.marks_seen)) {
    next = Activity::Idle;
  }

  // Marks override everything judged above, in any mode, and the last one decides: a prompt
  // followed by a command start gives active, the reverse gives idle.
  if (!marks.empty()) {
    a.marks_seen = true;
    a.typed = false;
    a.output_active = false;
    const bool started = is_command_start(marks.back());
    next = started ? Activity::Active : Activity::Idle;
    a.prompt_idle = !started;
  }

  // `changed_at` moves only on a real change, so repeated signs of activity do not restart the
  // publish delay.
  if (next != before) {
    a.current = next;
    a.changed_at = now;
  }
  return activity_set_state(a, now, unix_ms);
}

// ---- held marks ----

std::vector<ShellMark> session_note_activity(stream::SessionActivity& a, std::vector<ShellMark> marks,
                                             bool hold, std::int64_t unix_ms) {
  // Without a hold the marks pass unchanged, and new ones make the held ones out of date. An empty
  // batch leaves the held marks for held_marks_release.
  if (!hold) {
    if (!marks.empty()) a.held_marks.reset();
    return marks;
  }
  if (marks.empty()) return marks;
  // While a program runs, command starts still apply and the rest wait. For a start followed by a
  // prompt, the start is returned and the prompt is held, so the session stays active.
  std::vector<ShellMark> starts;
  std::vector<ShellMark> others;
  for (const auto& mark : marks) (is_command_start(mark) ? starts : others).push_back(mark);
  // A batch that ends in a command start makes its prompts obsolete, so nothing is kept. Otherwise
  // this batch's marks replace those held before; they do not add up.
  if (is_command_start(marks.back())) {
    a.held_marks.reset();
  } else {
    a.held_marks = std::move(others);
    a.held_at_ms = unix_ms;
  }
  // A new batch restarts the wait for the release.
  a.release_timer.reset();
  return starts;
}

std::vector<ShellMark> held_marks_release(stream::SessionActivity& a, bool hold, SteadyTime now,
                                          const std::string& session_id) {
  // The delay must pass without a break: one call with `hold` set clears the timer and the count
  // begins anew.
  if (hold || !a.held_marks) {
    a.release_timer.reset();
    return {};
  }
  // The first call without a hold only starts the clock, so with a delay above zero a release
  // takes at least two calls.
  if (!a.release_timer) a.release_timer = now;
  if (age(*a.release_timer, now) < kHeldMarksReleaseDelay) return {};
  std::vector<ShellMark> released = std::move(*a.held_marks);
  a.held_marks.reset();
  a.release_timer.reset();
  a.marks_replayed = true;
  // Keeps the time the marks arrived, not the time of their release. They leave the tracker here
  // and the caller gets the only copy.
  a.marks_replayed_at_ms = a.held_at_ms;
  if (state::sync_debug_enabled()) {
    state::debug_log("activity", fmt::format("held prompt replayed session={} markers={}", session_id,
                                             released.size()));
  }
  return released;
}

// ---- completion ----

std::optional<UnixInstant> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || !expect(text, pos, 'T', 't')) return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  // The month is tested before days_in_month uses it as an index, so the order of these tests
  // matters. Second 60 is allowed for leap seconds and counts as the first second of the next
  // minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // More than nine digits are refused, not cut off, so `nanos` stays below one billion and
      // fits 32 bits.
      if (count == 9) return std::nullopt;
      nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
      ++count;
    }
    if (count == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" reads 5 after one digit, and eight more steps make
    // it 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (expect(text, pos, 'Z', 'z')) {
    // UTC.
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    const auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted below to reach UTC: 12:00 at "+02:00" gives 7200 seconds and
    // becomes 10:00.
    offset_seconds = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60 * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(*year, *month, *day);
  const std::int64_t seconds = days * 86400 + static_cast<std::int64_t>(*hour) * 3600 +
                               static_cast<std::int64_t>(*minute) * 60 + *second - offset_seconds;
  return UnixInstant{seconds, nanos};
}

ElapsedVerdict elapsed_exceeds(bool was_active, std::string_view start, bool now_active,
                               std::string_view end, std::uint64_t threshold_ms, bool recent_input,
                               bool flag) {
  // Only a change from active to idle can end a run, and recent input cancels the verdict, `flag`
  // included. A time that cannot be read does the same.
  if (!was_active || now_active || recent_input) return {};
  const auto began = parse_rfc3339(start);
  const auto ended = parse_rfc3339(end);
  if (!began || !ended) return {};

  // Whole milliseconds from start to end, rounded down: at least the threshold exactly when the
  // nanosecond difference is.
  const std::int64_t whole = ended->seconds - began->seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(ended->nanos) - began->nanos;
  // Division truncates toward zero, so a negative part is rounded down by hand. From 10.9 s to
  // 12.1 s gives 2 whole seconds and -800 ms, so 1200 ms; one nanosecond short of a second gives
  // 999 ms.
  const std::int64_t nanos_ms = nanos >= 0 ? nanos / 1'000'000 : -((-nanos + 999'999) / 1'000'000);
  const std::int64_t elapsed_ms = whole * 1000 + nanos_ms;
  // A negative span, as after the clock was set back, is excluded before the cast, which would
  // turn it into a huge number.
  const bool long_enough =
      elapsed_ms >= 0 && static_cast<std::uint64_t>(elapsed_ms) >= threshold_ms;
  if (long_enough) return {CompletedRun{std::string(start), std::string(end)}, true};
  // A run that was too short is not reported as completed, but `flag` can still ask for attention.
  return {std::nullopt, flag};
}

std::uint64_t completion_threshold_ms(const state::Settings& settings) {
  const std::uint64_t stored = settings.completion_notice_threshold_ms;
  std::uint64_t best = kThresholdSteps.front();
  std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t step : kThresholdSteps) {
    // The larger value comes first because the subtraction is unsigned. A stored 10000 is 5000,
    // 2000 and 5000 away from the first three steps and gives 8000; 0 gives the lowest step.
    const std::uint64_t distance = stored > step ? stored - step : step - stored;
    // Steps rise, so on a tie the one met first (the smaller) stays.
    if (distance < best_distance) {
      best = step;
      best_distance = distance;
    }
  }
  return best;
}

std::string completion_title(const sessions::LiveSession& s) {
  // Falls back from the last running title to the last command line and then to the session's own
  // title.
  if (s.last_running_title) return *s.last_running_title;
  if (s.last_command_line) return *s.last_command_line;
  return s.session.title;
}

// ---- the activity step ----

ActivityPublished session_activity_publish(sessions::LiveSession& s,
                                           std::span<const ShellMark> marks, bool quiet,
                                           bool settled, bool output_arrived, bool output_counts,
                                           bool taskbar_reported, std::uint64_t threshold_ms,
                                           SteadyTime now, std::int64_t unix_ms) {
  ActivityPublished out;
  stream::SessionActivity& a = s.activity;

  // Both must be copied before activity_update, which overwrites them on a change: the old `since`
  // is the start of the run judged at the end, the new one its finish.
  const bool was_active = a.published == Activity::Active;
  const std::string was_since = a.since_text;
  out.change = activity_update(a, marks, s.session.tui_mode, quiet, settled, output_arrived,
                               output_counts, now, unix_ms);
  if (out.change) {
    s.session.activity = out.change->activity;
    s.session.activity_since = out.change->since;
  }

  // After a change to idle the tracker holds no busy report any more, so the drop below only
  // matters when nothing was published.
  bool taskbar_changed = taskbar_reported;
  if (out.change) {
    // `|=` does not short-circuit, so the tracker hears of the change even when a report has
    // already set the flag.
    taskbar_changed |= taskbar_note_activity(
        s.taskbar_tracker, out.change->activity == Activity::Active, now, unix_ms);
  }
  // Both states must be idle: while active is waiting for its delay, `current` is already active
  // and the busy report stays.
  if (a.current == Activity::Idle && a.published == Activity::Idle) {
    taskbar_changed |= taskbar_drop_busy(s.taskbar_tracker, unix_ms);
  }
  if (taskbar_changed) {
    s.session.taskbar = taskbar_effective(s.taskbar_tracker);
    s.session.taskbar_since = s.taskbar_tracker.since;
  }
  out.taskbar_changed = taskbar_changed;

  if (out.change) {
    out.verdict = elapsed_exceeds(was_active, was_since, out.change->activity == Activity::Active,
                                  out.change->since, threshold_ms,
                                  stream::live_session_recent_input(s, s.session.tui_mode, now),
                                  s.taskbar_tracker.reported_while_busy);
  }
  return out;
}

// ---- the output path ----

bool running_program_probe(bool marks_seen, std::optional<std::int64_t> probe_since_ms,
                           std::optional<std::uint32_t> shell_pid) {
  // Without a mark, a shell pid or an earlier probe time the answer is no, and the process table
  // is not read at all.
  if (!marks_seen || !shell_pid || !probe_since_ms) return false;
  const auto table = sessions::process_table_snapshot();
  const sessions::SystemTime since{std::chrono::milliseconds(*probe_since_ms)};
  return sessions::process_tree_has_running_program(table, static_cast<pid_t>(*shell_pid), since);
}

PumpActivityOutcome session_activity_step(HostCore& core, sessions::LiveSession& s,
                                          const PumpActivityInput& input) {
  PumpActivityOutcome outcome;
  const SteadyTime now = input.now;
  const std::int64_t unix_ms = core.clock();
  stream::SessionActivity& a = s.activity;

  // The scanner's quiet and settled tests, and whether this output came unprompted.
  const bool quiet = stream::tui_scanner_since_ms(s.tui, now);
  // Output within 500 ms of a key or a resize is taken as the answer to it and does not count as
  // the program's own activity.
  const bool spontaneous =
      !stream::latest_within_ms(s.last_input_at, s.last_resize_at, now, 500);
  if (spontaneous) s.tui.spontaneous_at = now;
  const auto elapsed = stream::tui_scanner_elapsed_ms(s.tui, now);
  // No elapsed time at all counts as settled.
  const bool stale = !elapsed || *elapsed >= kSettledAfterMs;

  std::vector<ShellMark> marks;
  for (char letter : input.prompt_marks) {
    // Letters that stand for no known mark are dropped; the others keep their order, which matters
    // because the last mark decides.
    if (auto mark = stream::shell_mark_from_letter(letter)) marks.push_back(*mark);
  }
  const bool other_than_start =
      std::any_of(marks.begin(), marks.end(), [](const ShellMark& m) { return !is_command_start(m); });
  // Probed only when the batch has a mark other than a command start, as only those can be held.
  // This must come before `marks` is moved away below.
  const bool running = running_program_probe(other_than_start, s.program_probe_since, s.shell_pid);

  const auto applied = session_note_activity(a, std::move(marks), running, unix_ms);
  if (!applied.empty()) {
    s.echo_probe_at.reset();
    s.held_since.reset();
    if (std::any_of(applied.begin(), applied.end(),
                    [](const ShellMark& m) { return !is_command_start(m); })) {
      // Only a prompt that was applied moves the probe time on. A held one leaves it, so the next
      // probe still looks from the same moment.
      s.program_probe_since = unix_ms;
    }
  }

  // Set before the publish step, where activity_update reads it; applied marks clear it again
  // there.
  a.output_active = stream::session_activity_from_output(s, now, true, spontaneous);

  // The program's own progress reports go to the tracker first; the activity step then follows
  // the published state.
  bool taskbar_reported = false;
  for (const auto& [state, value] : input.progress_reports) {
    // Values above Paused are skipped before the cast, so the tracker does not get a state beyond
    // it.
    if (state > static_cast<std::uint8_t>(state::TaskbarState::Paused)) continue;
    taskbar_reported |=
        taskbar_tracker_report(s.taskbar_tracker, static_cast<state::TaskbarState>(state), value,
                               unix_ms);
  }
  if (taskbar_holds_busy(s.taskbar_tracker)) core.road.keep_awake_set_busy(core, true);

  auto step = session_activity_publish(s, applied, quiet, stale, true, spontaneous,
                                       taskbar_reported, input.threshold_ms, now, unix_ms);

  // Filled on each step, even when no run has ended; `completed` and `notice` are set only with a
  // published change.
  outcome.completion_title = completion_title(s);
  if (step.change) {
    outcome.completed = std::move(step.verdict.run);
    outcome.notice = step.verdict.look_here;
  }
  outcome.activity = step.change;
  outcome.taskbar_changed = step.taskbar_changed;
  return outcome;
}

void activity_road_install(RoadSeams& road) {
  road.activity_note_input = [](HostCore& core,
                                const std::string& session_id) -> std::optional<ActivityChange> {
    // An unknown session gives no change. The lookup takes no lock itself, so guarding the session
    // map is up to the caller.
    auto it = core.desktop_state.sessions.find(session_id);
    if (it == core.desktop_state.sessions.end()) return std::nullopt;
    return activity_note_input(it->second.activity, core.monotonic_now(), core.clock());
  };
  road.session_activity_step = [](HostCore& core, sessions::LiveSession& s,
                                  const PumpActivityInput& input) {
    return session_activity_step(core, s, input);
  };
}

}  // namespace pellora::host
