// The activity state machine on hand-moved clocks: publishing delays, the recompute rules, marks
// held back while a program runs, completions and the look-here mark.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/road/activity.h"
#include "host/records/host_helpers.h"
#include "host/road/session_taskbar.h"
#include "snapshot_fixture.h"

namespace pellora::snapshot_test {
namespace {

using state::Activity;
using stream::ShellMark;

// Marks with a zero second field, enough for the tests where only the kind and order of marks
// matter.
const ShellMark kA{stream::kMarkPromptStart, 0};
const ShellMark kB{stream::kMarkPromptEnd, 0};
const ShellMark kC{stream::kMarkCommandStart, 0};
const ShellMark kD{stream::kMarkCommandDone, 0};

// A steady clock reading placed by hand. Delays are measured on this clock, while the Unix
// milliseconds passed beside it only supply the time texts, so the two can be moved apart.
std::chrono::steady_clock::time_point at(std::int64_t ms) {
  return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
}

// Two values are in play: current follows the marks at once, published follows it later. A call
// returns a change only when it publishes one.
TEST(Activity, ActiveIsPublishedAfter250MsAndIdleAtOnce) {
  stream::SessionActivity a;
  const std::vector<ShellMark> start{kC};
  const std::vector<ShellMark> done{kD};

  // Active for 249 ms, then idle again: nothing is ever published.
  EXPECT_FALSE(host::activity_update(a, start, state::TuiMode::Canonical, false, false, true, false,
                                     at(1000), kStartUnixMs));
  EXPECT_EQ(a.current, Activity::Active);
  // 1249 - 1000 = 249 ms, one short of the delay.
  EXPECT_FALSE(host::activity_set_state(a, at(1249), kStartUnixMs + 249));
  // Current falls back to Idle, which is what is published already, so there is no change to
  // report.
  EXPECT_FALSE(host::activity_update(a, done, state::TuiMode::Canonical, false, false, true, false,
                                     at(1249), kStartUnixMs + 249));
  EXPECT_EQ(a.published, Activity::Idle);

  // Active again, published by the first look 250 ms on, with the system time of that look.
  EXPECT_FALSE(host::activity_update(a, start, state::TuiMode::Canonical, false, false, true, false,
                                     at(2000), kStartUnixMs + 1000));
  // 2250 - 2000 = 250 ms, so the limit itself is enough. The text shows .250 and not .000 because
  // it takes the time of publishing, not that of the change.
  const auto active = host::activity_set_state(a, at(2250), kStartUnixMs + 1250);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->activity, Activity::Active);
  EXPECT_EQ(active->since, "2026-01-01T00:00:01.250+00:00");
  EXPECT_EQ(a.since_text, active->since);

  // Going idle is published by the same call.
  const auto idle = host::activity_update(a, done, state::TuiMode::Canonical, false, false, true,
                                          false, at(2260), kStartUnixMs + 1260);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->activity, Activity::Idle);

  // A monotonic reading before the change counts as 0 ms.
  EXPECT_FALSE(host::activity_update(a, start, state::TuiMode::Canonical, false, false, true, false,
                                     at(5000), kStartUnixMs));
  // The reading lies 1000 ms before the change at 5000. Taken as 0 ms it stays below the delay,
  // and Active remains unpublished.
  EXPECT_FALSE(host::activity_set_state(a, at(4000), kStartUnixMs));
}

TEST(Activity, TheLastMarkDecides) {
  struct Case {
    std::vector<ShellMark> marks;
    Activity expected;
  };
  // Only the end of the list counts: the same three marks give Active, and Idle once a
  // command-done mark follows. A prompt start after a command start also means Idle, even without
  // a done mark.
  const std::vector<Case> cases{
      {{kA, kB, kC}, Activity::Active},
      {{kA, kB, kC, kD}, Activity::Idle},
      {{ShellMark{stream::kMarkCommandDoneCode, 3}}, Activity::Idle},
      {{kC, kA}, Activity::Idle},
  };
  for (const auto& c : cases) {
    stream::SessionActivity a;
    // Preset so that the checks below can see the marks clear both: older hints from typing and
    // output no longer count once the shell has spoken.
    a.typed = true;
    a.output_active = true;
    (void)host::activity_update(a, c.marks, state::TuiMode::Canonical, false, false, false, false,
                                at(0), kStartUnixMs);
    // The number of marks differs in each row, so it is enough to name the failing one.
    EXPECT_EQ(a.current, c.expected) << c.marks.size();
    EXPECT_EQ(a.prompt_idle, c.expected == Activity::Idle);
    EXPECT_TRUE(a.marks_seen);
    EXPECT_FALSE(a.typed);
    EXPECT_FALSE(a.output_active);
  }
}

// The rows overlap on purpose to fix which rule wins. In canonical mode held output and a running
// program beat a prompt, then a prompt or idle shells mean Idle, and quiet is asked last. In the
// other modes only counted output and settling matter, in that order.
TEST(Activity, RecomputeRulesWithoutMarks) {
  struct Case {
    const char* name;
    state::TuiMode mode;
    Activity before;
    bool output_active, program_running, prompt_idle, shell_idle, typed, marks_seen;
    // Arguments of the call, whereas the row of flags above is stored in the state beforehand.
    bool quiet, settled, output_arrived, output_counts;
    Activity expected;
  };
  using M = state::TuiMode;
  const Activity I = Activity::Idle;
  const Activity A = Activity::Active;
  // Quiet alone means Idle only if no marks were ever seen, and after typing only if output has
  // arrived since. Where a rule decides, the value before is the opposite of the expected one;
  // where both are equal, the row shows that the state is left alone.
  const std::vector<Case> cases{
      {"held output", M::Canonical, I, true, false, true, true, false, false, true, true, false, false, A},
      {"running program", M::Canonical, I, false, true, true, false, false, false, false, false, false, false, A},
      {"at a prompt", M::Canonical, A, false, false, true, false, false, false, false, false, false, false, I},
      {"nested shells only", M::Canonical, A, false, false, false, true, false, false, false, false, false, false, I},
      {"quiet, nothing typed", M::Canonical, A, false, false, false, false, false, false, true, false, false, false, I},
      {"quiet but typed", M::Canonical, A, false, false, false, false, true, false, true, false, false, false, A},
      {"quiet, typed, output came", M::Canonical, A, false, false, false, false, true, false, true, false, true, false, I},
      {"quiet with integration", M::Canonical, A, false, false, false, false, false, true, true, false, false, false, A},
      {"nothing known stays", M::Canonical, I, false, false, false, false, false, false, false, false, false, false, I},
      {"tui output counts", M::Fullscreen, I, false, false, true, false, false, false, false, true, true, true, A},
      {"tui settled", M::Inline, A, true, true, false, false, false, false, false, true, false, false, I},
      {"tui neither stays", M::Fullscreen, A, false, false, true, true, false, false, true, false, false, false, A},
  };
  for (const auto& c : cases) {
    stream::SessionActivity a;
    // Starting both from the same value leaves no older change waiting to be published.
    a.current = a.published = c.before;
    a.output_active = c.output_active;
    a.program_running = c.program_running;
    a.prompt_idle = c.prompt_idle;
    a.shell_idle = c.shell_idle;
    a.typed = c.typed;
    a.marks_seen = c.marks_seen;
    (void)host::activity_update(a, {}, c.mode, c.quiet, c.settled, c.output_arrived,
                                c.output_counts, at(0), kStartUnixMs);
    EXPECT_EQ(a.current, c.expected) << c.name;
    // The mode has to be stored, because activity_note_input takes no mode and reads it from the
    // state.
    EXPECT_EQ(a.tui_mode, c.mode) << c.name;
  }
}

// Enter is only a guess that a command began. It sets typed, which keeps a quiet session active
// until output arrives, and clears prompt_idle, which would otherwise turn it idle at the next
// update.
TEST(Activity, EnterTurnsACanonicalSessionActiveOnly) {
  stream::SessionActivity a;
  a.prompt_idle = true;
  EXPECT_FALSE(host::activity_note_input(a, at(0), kStartUnixMs));
  EXPECT_EQ(a.current, Activity::Active);
  EXPECT_TRUE(a.typed);
  EXPECT_FALSE(a.prompt_idle);
  // A second Enter also serves as the look that publishes, 250 ms after the first.
  EXPECT_TRUE(host::activity_note_input(a, at(250), kStartUnixMs + 250));

  stream::SessionActivity tui;
  // In a full-screen program Enter is ordinary input, so neither the activity nor typed may
  // change.
  tui.tui_mode = state::TuiMode::Fullscreen;
  EXPECT_FALSE(host::activity_note_input(tui, at(0), kStartUnixMs));
  EXPECT_EQ(tui.current, Activity::Idle);
  EXPECT_FALSE(tui.typed);
}

TEST(HeldMarks, HoldingReplacingAndDiscarding) {
  struct Case {
    const char* name;
    bool held_before;
    std::vector<ShellMark> marks;
    bool hold;
    std::vector<ShellMark> returned;
    // No value means nothing is held, which is different from an empty list.
    std::optional<std::vector<ShellMark>> held_after;
  };
  const std::vector<ShellMark> old{kA};
  // Under a hold a command start is still returned for use at once, and the marks after it replace
  // the held list rather than join it: C D A B returns C and holds D A B. In A C the start comes
  // last, so A is out of date and nothing stays held. An empty list leaves the held marks as they
  // were, with or without a hold.
  const std::vector<Case> cases{
      {"no hold applies all and drops the held", true, {kD, kA}, false, {kD, kA}, std::nullopt},
      {"no hold and no marks keeps the held", true, {}, false, {}, old},
      {"hold keeps all but command starts", true, {kC, kD, kA, kB}, true, {kC}, std::vector{kD, kA, kB}},
      {"hold ending in a command start drops", true, {kA, kC}, true, {kC}, std::nullopt},
      {"hold without marks changes nothing", true, {}, true, {}, old},
  };
  for (const auto& c : cases) {
    stream::SessionActivity a;
    if (c.held_before) {
      a.held_marks = old;
      // Values that no new hold would write, so the checks below notice if the time or the timer
      // was not renewed.
      a.held_at_ms = 1;
      a.release_timer = at(5);
    }
    EXPECT_EQ(host::session_note_activity(a, c.marks, c.hold, kStartUnixMs), c.returned) << c.name;
    EXPECT_EQ(a.held_marks, c.held_after) << c.name;
    if (c.hold && !c.marks.empty() && a.held_marks) {
      EXPECT_EQ(a.held_at_ms, kStartUnixMs) << c.name;
      EXPECT_FALSE(a.release_timer) << c.name;
    }
  }
}

// The wait starts at the first look that finds no hold, not at the moment the marks were held.
TEST(HeldMarks, ReleasedByTheFirstLook500MsAfterTheHoldEnded) {
  stream::SessionActivity a;
  (void)host::session_note_activity(a, {kD, kA, kB}, true, kStartUnixMs - 7000);
  ASSERT_TRUE(a.held_marks);

  EXPECT_TRUE(host::held_marks_release(a, true, at(0), "s").empty());
  EXPECT_FALSE(a.release_timer);
  // Starts the timer at 100. The look at 599 is 499 ms later and returns nothing, the one at 600
  // is exactly 500 ms later and returns the marks.
  EXPECT_TRUE(host::held_marks_release(a, false, at(100), "s").empty());  // the program ended
  EXPECT_TRUE(host::held_marks_release(a, false, at(599), "s").empty());
  EXPECT_TRUE(a.held_marks);
  EXPECT_EQ(host::held_marks_release(a, false, at(600), "s"), (std::vector<ShellMark>{kD, kA, kB}));
  EXPECT_FALSE(a.held_marks);
  EXPECT_TRUE(a.marks_replayed);
  // The replay keeps the time at which the marks were held, so their age is not lost through the
  // wait.
  EXPECT_EQ(a.marks_replayed_at_ms, kStartUnixMs - 7000);

  // A hold in between starts the wait again.
  (void)host::session_note_activity(a, {kA}, true, kStartUnixMs);
  EXPECT_TRUE(host::held_marks_release(a, false, at(1000), "s").empty());
  // Clears the timer started at 1000. Without that the look at 1500 would be 500 ms after it and
  // release the marks; instead it starts a new wait that ends at 2000.
  EXPECT_TRUE(host::held_marks_release(a, true, at(1400), "s").empty());
  EXPECT_TRUE(host::held_marks_release(a, false, at(1500), "s").empty());
  EXPECT_TRUE(host::held_marks_release(a, false, at(1999), "s").empty());
  EXPECT_EQ(host::held_marks_release(a, false, at(2000), "s").size(), 1u);
}

// A run is reported when an active session has become idle without recent input and lasted at
// least the threshold; exactly 60000 ms is enough. The progress flag replaces only the length
// condition, and only for look_here: a short run with it gives the mark but no run.
TEST(Completion, ElapsedExceedsOnlyForAFinishedRunWithoutRecentInput) {
  const std::string start = "2026-01-01T00:00:00+00:00";
  struct Case {
    const char* name;
    bool was_active, now_active, recent, flag;
    std::string end;
    bool run;
    bool look_here;
  };
  // The comparison goes down to nanoseconds, as 59.999999999 s must not round up to a minute.
  // Offsets are applied first: 01:01:00+01:00 is 00:01:00 UTC, 60 s after the start. An unreadable
  // end gives neither result, even with the flag set, while an end before the start merely counts
  // as too short.
  const std::vector<Case> cases{
      {"exactly the threshold", true, false, false, false, "2026-01-01T00:01:00+00:00", true, true},
      {"a fraction past it", true, false, false, false, "2026-01-01T00:01:00.000000001+00:00", true, true},
      {"1 ms less", true, false, false, false, "2026-01-01T00:00:59.999+00:00", false, false},
      {"1 ms less, progress reported", true, false, false, true, "2026-01-01T00:00:59.999+00:00", false, true},
      {"1 ns less, progress reported", true, false, false, true, "2026-01-01T00:00:59.999999999+00:00", false, true},
      {"offset text", true, false, false, false, "2026-01-01T01:01:00+01:00", true, true},
      {"recent input", true, false, true, true, "2026-01-01T00:05:00+00:00", false, false},
      {"was idle", false, false, false, true, "2026-01-01T00:05:00+00:00", false, false},
      {"still active", true, true, false, true, "2026-01-01T00:05:00+00:00", false, false},
      {"unreadable", true, false, false, true, "yesterday", false, false},
      {"ended before it began", true, false, false, true, "2025-12-31T23:59:00+00:00", false, true},
  };
  for (const auto& c : cases) {
    const auto verdict =
        host::elapsed_exceeds(c.was_active, start, c.now_active, c.end, 60000, c.recent, c.flag);
    EXPECT_EQ(verdict.run.has_value(), c.run) << c.name;
    EXPECT_EQ(verdict.look_here, c.look_here) << c.name;
    if (verdict.run) {
      EXPECT_EQ(verdict.run->started_at, start);
      // The texts come back as they were given, so the row with an offset keeps its +01:00.
      EXPECT_EQ(verdict.run->finished_at, c.end);
    }
  }
}

TEST(Completion, TimeTextsReadAsRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
    std::uint32_t nanos;
  };
  // Lower-case t and z are read, and an offset is subtracted: 00:00:00.5-00:30 is 1800 s later in
  // UTC. Before 1970 the seconds round down and nanos stay positive, so 1 ms before the epoch is
  // -1 s plus 999000000 ns. Rejected are a day that does not exist, a blank instead of T, a
  // missing zone, a dot without digits, more than nine fraction digits and trailing characters.
  const std::vector<Case> cases{
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-01-01T00:00:00+00:00", kStartUnixMs / 1000, 0},
      {"2026-01-01T00:00:00.5-00:30", kStartUnixMs / 1000 + 1800, 500000000},
      {"2024-02-29t12:00:00.000000123z", 1709208000, 123},
      {"1969-12-31T23:59:59.999Z", -1, 999000000},
      {"2023-02-29T00:00:00Z", std::nullopt, 0},
      {"2026-01-01 00:00:00Z", std::nullopt, 0},
      {"2026-01-01T00:00:00", std::nullopt, 0},
      {"2026-01-01T00:00:00.Z", std::nullopt, 0},
      {"2026-01-01T00:00:00.1234567891Z", std::nullopt, 0},
      {"2026-01-01T00:00:00Z ", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = host::parse_rfc3339(c.text);
    // Has to be an ASSERT: the lines below read *c.seconds whenever parsing succeeded, which is
    // valid only if both sides agree.
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->seconds, *c.seconds) << c.text;
      EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
    }
  }
  // Whatever the host writes reads back.
  for (std::int64_t ms : {std::int64_t{0}, kStartUnixMs + 1, kStartUnixMs + 999}) {
    const auto parsed = host::parse_rfc3339(host::format_rfc3339_ms(ms));
    ASSERT_TRUE(parsed);
    // Joins whole seconds and the fraction again; the odd 1 and 999 ms would expose a lost or
    // badly padded fraction.
    EXPECT_EQ(parsed->seconds * 1000 + parsed->nanos / 1000000, ms);
  }
}

// What is shown comes from two sources: a program's own report, and a busy sign for an active
// session that appears only without such a report. The functions return whether the shown state
// changed.
TEST(Taskbar, ActivityShowsBusyAndIdleDropsWhatBusyLeft) {
  stream::TaskbarTracker t;
  const auto shown = [&] { return host::taskbar_effective(t); };
  EXPECT_TRUE(host::taskbar_note_activity(t, true, at(0), kStartUnixMs));
  EXPECT_EQ(shown().state, state::TaskbarState::Indeterminate);
  EXPECT_EQ(t.since, "2026-01-01T00:00:00+00:00");

  EXPECT_TRUE(host::taskbar_tracker_report(t, state::TaskbarState::Value, 40, kStartUnixMs + 1));
  EXPECT_EQ(shown(), (state::TaskbarProgress{state::TaskbarState::Value, 40}));
  // Remembers that the report came during the busy phase, and the tracker still counts as busy
  // although the value now covers the sign.
  EXPECT_TRUE(t.reported_while_busy);
  EXPECT_TRUE(host::taskbar_holds_busy(t));
  // The same state and value again is no change, even with a later time.
  EXPECT_FALSE(host::taskbar_tracker_report(t, state::TaskbarState::Value, 40, kStartUnixMs + 2));
  EXPECT_TRUE(host::taskbar_tracker_report(t, state::TaskbarState::Value, 41, kStartUnixMs + 3));

  // Idle drops a value; an error stays until cleared.
  EXPECT_TRUE(host::taskbar_note_activity(t, false, at(10), kStartUnixMs + 4));
  EXPECT_EQ(shown().state, state::TaskbarState::Clear);
  EXPECT_FALSE(t.last_busy_at);
  EXPECT_TRUE(host::taskbar_tracker_report(t, state::TaskbarState::Error, 7, kStartUnixMs + 5));
  // An error must survive the end of the busy phase so that the user can still see it; the paused
  // report further down does not.
  EXPECT_FALSE(host::taskbar_drop_busy(t, kStartUnixMs + 6));
  EXPECT_EQ(shown().state, state::TaskbarState::Error);
  EXPECT_TRUE(host::taskbar_tracker_report(t, state::TaskbarState::Paused, 7, kStartUnixMs + 7));
  EXPECT_TRUE(host::taskbar_drop_busy(t, kStartUnixMs + 8));
  EXPECT_EQ(shown().state, state::TaskbarState::Clear);

  // Going active with a report shows the report, not busy; a clear report ends busy too.
  EXPECT_TRUE(host::taskbar_tracker_report(t, state::TaskbarState::Indeterminate, 0, kStartUnixMs + 9));
  // The report already shows Indeterminate, so going active changes nothing visible and busy is
  // not even set.
  EXPECT_FALSE(host::taskbar_note_activity(t, true, at(20), kStartUnixMs + 10));
  EXPECT_FALSE(t.busy);
  EXPECT_FALSE(t.reported_while_busy);
  EXPECT_TRUE(host::taskbar_tracker_report(t, state::TaskbarState::Clear, 0, kStartUnixMs + 11));
  EXPECT_EQ(shown().state, state::TaskbarState::Clear);
}

// ---- the activity step of the output path ----

class ActivityStepTest : public CoreTest {};

TEST_F(ActivityStepTest, MarksOfAChunkDriveTheRecordAndDropHeldMarks) {
  add_session("s");
  // The step and the input hook are reached through the seams that the install call fills, the
  // same way the output and input paths call them.
  host::RoadSeams road;
  host::activity_road_install(road);

  host::PumpActivityInput input;
  input.threshold_ms = 60000;
  input.now = clocks_->steady();
  // The last letter decides, as in the mark tests above, so this chunk ends in a running command.
  input.prompt_marks = {'A', 'B', 'C'};
  with_session("s", [&](sessions::LiveSession& s) {
    s.activity.held_marks = std::vector<ShellMark>{kA};
    auto outcome = road.session_activity_step(*core_, s, input);
    // No shell pid: nothing runs, so the marks apply now and the held ones go.
    EXPECT_FALSE(s.activity.held_marks);
    EXPECT_EQ(s.activity.current, Activity::Active);
    // Current is Active already, but no time has passed since the change, so there is nothing to
    // publish yet.
    EXPECT_FALSE(outcome.activity);
    EXPECT_TRUE(s.program_probe_since);
  });

  // Moves both clocks. The run then lasts from 00:00 to 00:02, 120000 ms against a threshold of
  // 60000, and counts as completed.
  clocks_->advance(std::chrono::minutes(2));
  input.now = clocks_->steady();
  input.prompt_marks = {'D'};
  input.progress_reports = {{1, 30}};
  with_session("s", [&](sessions::LiveSession& s) {
    // Published active a while ago.
    s.activity.published = Activity::Active;
    s.activity.since_text = host::format_rfc3339_ms(kStartUnixMs);
    s.last_command_line = "make";
    const auto outcome = road.session_activity_step(*core_, s, input);
    ASSERT_TRUE(outcome.activity);
    EXPECT_EQ(outcome.activity->activity, Activity::Idle);
    EXPECT_EQ(s.session.activity, Activity::Idle);
    EXPECT_EQ(s.session.activity_since, "2026-01-01T00:02:00+00:00");
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.completed->started_at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(outcome.completion_title, "make");
    EXPECT_TRUE(outcome.notice);
    // The value reported in the same chunk is dropped as the session goes idle.
    EXPECT_EQ(s.session.taskbar.state, state::TaskbarState::Clear);
  });

  // The input path's hook: Enter at a prompt turns the session active.
  with_session("s", [&](sessions::LiveSession& s) {
    // Returns nothing although the session is active now, because the change still has to wait out
    // its 250 ms.
    EXPECT_FALSE(road.activity_note_input(*core_, "s"));
    EXPECT_EQ(s.activity.current, Activity::Active);
  });
  // An id without a session yields an empty result instead of an error.
  EXPECT_FALSE(road.activity_note_input(*core_, "gone"));
}

}  // namespace
}  // namespace pellora::snapshot_test
