#pragma once
// The stream processing's per-session state that later parts of the road fill in: the full-screen
// scanner, the notice scanner, the host-reply scanner, the activity and taskbar trackers and the
// launcher watch. Until each comes, its state holds only what the road reads today; the pump's
// seams give the neutral answers.

#include <chrono>
#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mode_journal.h"
#include "host/records/workspace_records.h"

namespace pellora::stream {

// A change of the session's full-screen level, as the scanner judges a chunk.
struct TuiVerdict {
  std::string reason;
  std::size_t offset = 0;  // byte position in the chunk
  state::TuiMode mode = state::TuiMode::Canonical;
  bool via_alt = false;   // the full screen was entered through the alternate screen
  bool left_alt = false;  // back to canonical: the program left the alternate screen itself
};

// A row first written while the cursor was hidden and had been placed absolutely.
struct DrawnRow {
  std::uint16_t row = 0;
  std::chrono::steady_clock::time_point at{};
};

// The longest escape sequence carried from one chunk to the next; a longer one is passed over to
// its end and ignored.
inline constexpr std::size_t kTuiPendingMax = 4096;

// A session's full-screen-program detection state.
struct TuiScanner {
  // One entry per screen row, indexed from 1 (entry 0 is never marked): 1 once a printable
  // character was written on it. max(rows, 1) + 1 entries.
  std::vector<std::uint8_t> rows_drawn;
  state::TuiMode level = state::TuiMode::Canonical;
  // An escape sequence the last chunk ended inside, from its ESC on.
  std::string pending;
  // A carried sequence grew past kTuiPendingMax: 0 none, 1 a control sequence, 2 an OSC, 3 an OSC
  // whose last byte was ESC. The scan passes over the rest of it.
  std::uint8_t overlong = 0;
  // A full clear of the screen seen in the last chunk, with its byte position in that chunk.
  std::optional<std::size_t> clear_seen;
  std::deque<DrawnRow> draw_log;
  bool bracketed_paste = false;
  bool color_scheme_reports = false;
  bool focus_reporting = false;
  std::uint32_t focus_generation = 0;
  std::uint16_t cursor_row = 1;
  std::uint16_t sync_depth = 0;
  bool cursor_hidden = false;
  bool row_absolute = false;
  bool alt_entered = false;
  bool alt_left = false;
  bool in_alt = false;
  bool scroll_region_seen = false;
  bool inline_signal_in_alt = false;
  bool command_running = false;
  bool shell_integration = false;
  // End of the last chunk that ended with a line feed, end of the last chunk, and the last output
  // that was no reaction to input.
  std::optional<std::chrono::steady_clock::time_point> line_at;
  std::optional<std::chrono::steady_clock::time_point> output_at;
  std::optional<std::chrono::steady_clock::time_point> spontaneous_at;
  // Shell-integration queues, emptied by the pump.
  std::vector<std::string> command_lines;    // OSC 633;E
  std::vector<std::string> running_titles;   // titles set while a command ran
  std::vector<char> prompt_marks;            // OSC 133 mark letters
  std::vector<std::pair<std::uint8_t, std::uint8_t>> progress_reports;  // OSC 9;4 (state, value)
};

inline TuiScanner tui_scanner_new(std::uint16_t rows) {
  TuiScanner scanner;
  scanner.rows_drawn.assign(static_cast<std::size_t>(rows < 2 ? 1 : rows) + 1, 0);
  return scanner;
}

// Whole milliseconds from `then` to `now`; 0 when `then` lies after `now`.
inline std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point then,
                                    std::chrono::steady_clock::time_point now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// A program printed a line and then stayed silent with its cursor visible: the line ended the
// output (the last output came at most 500 ms after the last line feed) and `ms_since_output` is
// at least 500.
inline bool tui_quiet_after_line(const TuiScanner& scanner, std::uint64_t ms_since_output) {
  if (!scanner.line_at || !scanner.output_at || scanner.cursor_hidden) return false;
  if (whole_ms_since(*scanner.line_at, *scanner.output_at) > 500) return false;
  return ms_since_output >= 500;
}

// The quiet test at `now`, with the milliseconds since the last output (0 when there was none).
inline bool tui_scanner_since_ms(const TuiScanner& scanner,
                                 std::chrono::steady_clock::time_point now) {
  const std::uint64_t ms = scanner.output_at ? whole_ms_since(*scanner.output_at, now) : 0;
  return tui_quiet_after_line(scanner, ms);
}

// Milliseconds since the last spontaneous output; none when there was none.
inline std::optional<std::uint64_t> tui_scanner_elapsed_ms(
    const TuiScanner& scanner, std::chrono::steady_clock::time_point now) {
  if (!scanner.spontaneous_at) return std::nullopt;
  return whole_ms_since(*scanner.spontaneous_at, now);
}

// OSC notices and clipboard writes, and the bell detection state.
struct TerminalNoticeScanner {
  // An unfinished OSC sequence (from its ESC) or a lone trailing ESC, carried to the next chunk.
  std::string pending;
  // How many bytes of `pending`, from its ESC on, are known to hold no terminator: the next chunk's
  // search for the end of the carried sequence resumes there instead of starting again.
  std::size_t pending_scanned = 0;
  // The clipboard writes of the current chunk; emptied by the pump.
  std::vector<std::string> clipboard;
  // The last notice of the session that passed the once-a-second gate.
  std::optional<std::chrono::steady_clock::time_point> last_notice_at;
  // Multi-part notifications still being assembled, by identifier: {title, body}.
  std::unordered_map<std::string, std::pair<std::string, std::string>> chunks;
  bool quiet = false;          // set while kept output is replayed: no bells, no notices
  std::uint8_t bell_state = 0; // text_scan_escape_state's state byte
};

// The categories of replies to terminal queries, counted one by one so that exactly one reply per
// query reaches the program.
enum class ReplyKind : std::uint8_t { CursorPosition, DeviceAttributes, Color, ColorScheme, KittyKeyboard };
inline constexpr std::size_t kReplyKinds = 5;

// Terminal queries the host may answer while nobody watches, and the queries that went out and
// still wait for a reply.
struct HostReplyState {
  std::array<std::uint64_t, kReplyKinds> queries_pending{};
  std::array<std::optional<std::chrono::steady_clock::time_point>, kReplyKinds> query_seen_at{};
  // The last output bytes per category, one shorter than its longest query.
  std::array<std::string, kReplyKinds> query_tails{};
  // The start of an answered query the last chunk ended in (at most 6 bytes).
  std::string query_tail;
  // The modes the output left in force, for the keyboard flags, and an escape sequence the last
  // chunk ended in that the journal has not been fed yet (at most 64 bytes).
  ModeJournal journal;
  std::string journal_tail;
  // The program has drawn something since the session began.
  bool output_started = false;
};

// One shell-integration mark of a session's output (OSC 133): kind 0 command finished (D), 1
// command finished with the exit code in `value` (D;code), 2 prompt start (A), 3 prompt end (B),
// 4 command started (C).
struct ShellMark {
  std::uint32_t kind = 0;
  std::int32_t value = 0;
  bool operator==(const ShellMark&) const = default;
};

inline constexpr std::uint32_t kMarkCommandDone = 0;
inline constexpr std::uint32_t kMarkCommandDoneCode = 1;
inline constexpr std::uint32_t kMarkPromptStart = 2;
inline constexpr std::uint32_t kMarkPromptEnd = 3;
inline constexpr std::uint32_t kMarkCommandStart = 4;

// The mark for an OSC 133 letter as the scanner queues it ('A' to 'D'); none for another letter.
inline std::optional<ShellMark> shell_mark_from_letter(char letter) {
  switch (letter) {
    case 'A': return ShellMark{kMarkPromptStart, 0};
    case 'B': return ShellMark{kMarkPromptEnd, 0};
    case 'C': return ShellMark{kMarkCommandStart, 0};
    case 'D': return ShellMark{kMarkCommandDone, 0};
    default: return std::nullopt;
  }
}

// The active/idle state machine of a session, with the shell-integration marks it holds back while
// a program still runs under the shell. Monotonic times judge durations; the held marks carry the
// Unix time in milliseconds at which they were held.
struct SessionActivity {
  std::string since_text;  // RFC 3339 time of the last published change (creation at first)
  std::chrono::steady_clock::time_point changed_at{};  // when `current` last changed
  state::Activity published = state::Activity::Idle;  // last state sent to clients
  state::Activity current = state::Activity::Idle;
  bool marks_seen = false;       // the shell sent shell-integration marks (stays set)
  bool typed = false;            // the user typed, and neither output nor marks came since
  bool prompt_idle = false;      // the last marks left the shell at a prompt
  bool output_active = false;    // recent output counts as activity
  bool program_running = false;  // a program runs under the shell
  bool shell_idle = false;       // the process tree reports only nested shells
  state::TuiMode tui_mode = state::TuiMode::Canonical;

  // The process tree's last answers: the shell state (0 nothing, 1 a program, 2 only nested
  // shells), and whether a program runs (none: unknown).
  std::uint8_t shell_state = 0;
  std::optional<bool> running_program;

  // Marks held back while a program runs, with when they were held (Unix ms) and the release
  // timer the activity sweep starts once nothing holds them any more.
  std::optional<std::vector<ShellMark>> held_marks;
  std::int64_t held_at_ms = 0;
  std::optional<std::chrono::steady_clock::time_point> release_timer;
  // Held marks were released by the sweep rather than applied with their chunk; with their time.
  bool marks_replayed = false;
  std::int64_t marks_replayed_at_ms = 0;
};

// The taskbar progress a session shows: what its program reported (never clear), the implicit
// busy display while the session is active without a report, and when the shown state last
// changed.
struct TaskbarTracker {
  std::optional<state::TaskbarState> reported;
  std::uint32_t progress = 0;
  std::optional<std::chrono::steady_clock::time_point> last_busy_at;
  bool busy = false;
  // A report other than clear arrived since the session last turned busy.
  bool reported_while_busy = false;
  std::string since;  // RFC 3339
};

// Where a launcher session stands: not a launcher (or its command finished while the shell
// stays), waiting for its command to show up under the shell, or adopted with the command's pid.
enum class LauncherState : std::uint8_t { None, Waiting, Adopted };

// The launch-marker handling of a launcher's session.
struct LauncherWatch {
  LauncherState state = LauncherState::None;
  std::optional<std::uint32_t> adopted_pid;
  // The token this session's marker must carry (given to its shell at start); cleared once used.
  std::string token;
};

}  // namespace pellora::stream
