/*
 * Follows a program's output to judge whether it behaves like a plain shell, an inline interface
 * or a full-screen one. tui_scan first checks whether silence has ended the current level, then
 * joins the carried tail with the new chunk and lets TuiScan walk the text once. That walk updates
 * the cursor row, modes, titles, progress and prompt marks in the scanner, raises the level on
 * telling sequences and drops it on shell marks. A verdict comes back only when the level changed,
 * and the state spans chunks, so they must arrive in order on one scanner.
 */
#include "host/road/tui_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "host/records/control_text.h"


namespace pellora::stream {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr std::size_t kCountedParams = 4;

// A control sequence after ESC [: its counted parameters, the private flag, the last other marker
// and the final byte; `end` is just past the final byte, or the text's end when it was cut off.
struct ControlSequence {
  std::array<std::uint32_t, kCountedParams> params{};
  std::size_t count = 0;
  bool private_flag = false;
  char marker = 0;
  char final = 0;
  std::size_t end = 0;
  bool complete = false;
};

// Reads from just after the introducer to the first byte outside 0x20 to 0x3F, which becomes the
// final byte even if it is a control character. "?1049h" gives the private flag, one parameter
// 1049 and the final "h"; "5;m" gives the two parameters 5 and 0.
ControlSequence scan_control(std::string_view text, std::size_t at) {
  ControlSequence seq;
  std::uint64_t value = 0;
  bool in_param = false;
  auto close_param = [&] {
    // Parameters past the fourth are counted but not stored, so readers must limit `count` to
    // kCountedParams before indexing.
    if (seq.count < kCountedParams) seq.params[seq.count] = static_cast<std::uint32_t>(value);
    ++seq.count;
    value = 0;
    in_param = false;
  };
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= '0' && c <= '9') {
      // The value sticks at the 32-bit maximum instead of wrapping, so an endless run of digits
      // cannot turn into a known mode number. The product is formed in 64 bits and cannot overflow
      // from there.
      value = std::min<std::uint64_t>(value * 10 + (c - '0'), std::numeric_limits<std::uint32_t>::max());
      in_param = true;
    } else if (c == ';') {
      close_param();
    } else if (c >= 0x20 && c <= 0x3F) {
      if (c == '?') {
        seq.private_flag = true;
      } else {
        seq.marker = static_cast<char>(c);
      }
    } else {
      // With no digits and no semicolon the count stays 0, which lets first_param and last_param
      // answer 0 for a missing parameter.
      if (in_param || seq.count > 0) close_param();
      seq.final = static_cast<char>(c);
      seq.end = at + 1;
      seq.complete = true;
      return seq;
    }
  }
  seq.end = text.size();
  return seq;
}

// Just past the terminator of the operating-system command whose body starts at `at` (BEL, or
// ESC \; an ESC not followed by "\" belongs to the body); the text's end when it has none.
std::size_t skip_osc(std::string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    if (text[at] == kBel) return at + 1;
    if (text[at] == kEsc && at + 1 < text.size() && text[at + 1] == '\\') return at + 2;
  }
  return text.size();
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;
using state::TuiMode;

constexpr std::uint16_t kRowMax = 65535;

bool any_of(const ControlSequence& seq, std::initializer_list<std::uint32_t> values) {
  for (std::size_t i = 0; i < std::min(seq.count, kCountedParams); ++i) {
    if (std::find(values.begin(), values.end(), seq.params[i]) != values.end()) return true;
  }
  return false;
}

// With more than four parameters this is the fourth, the last one stored.
std::uint32_t last_param(const ControlSequence& seq) {
  const std::size_t n = std::min(seq.count, kCountedParams);
  return n == 0 ? 0 : seq.params[n - 1];
}

std::uint32_t first_param(const ControlSequence& seq) { return seq.count == 0 ? 0 : seq.params[0]; }

// A decimal field with an optional '+'; none when empty or not all digits.
std::optional<std::uint32_t> plus_decimal(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'),
                                    std::numeric_limits<std::uint32_t>::max());
  }
  return static_cast<std::uint32_t>(value);
}

// The end of the sequence passed over because it grew too long, resuming its state; the text's
// end when it goes on past it.
std::size_t skip_overlong(TuiScanner& sc, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // State 1 is a control sequence, 2 an OSC body, and 3 an OSC body whose latest byte was ESC,
    // so that a "\" coming next ends it. State 3 lets the two-byte terminator be recognised across
    // a chunk boundary.
    if (sc.overlong == 1) {
      if (c < 0x20 || c >= 0x40) {
        sc.overlong = 0;
        // An ESC starts the next sequence rather than ending this one as its final byte.
        return c == 0x1B ? i : i + 1;
      }
    } else if (sc.overlong == 3 && c == '\\') {
      sc.overlong = 0;
      return i + 1;
    } else if (c == 0x07) {
      sc.overlong = 0;
      return i + 1;
    } else {
      sc.overlong = c == 0x1B ? 3 : 2;
    }
  }
  return text.size();
}

// One pass over one chunk. `text_` includes the carried tail, whose length is `old_pending_`, and
// what must outlast the pass is written to the scanner. `verdict` holds the latest level change;
// an earlier one in the same chunk is overwritten.
class TuiScan {
 public:
  TuiScan(TuiScanner& sc, std::string_view text, std::size_t old_pending, Clock::time_point now,
          std::uint16_t rows)
      : sc_(sc), text_(text), old_pending_(old_pending), now_(now), rows_(rows) {}

  void run(std::size_t from) {
    const std::size_t n = text_.size();
    std::size_t i = from;
    while (i < n) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\n') {
        // Rows count from 1 and a line feed on the bottom row stays there: with 24 rows, 23
        // becomes 24 and 24 stays 24. A height of 0 is treated as one row.
        sc_.cursor_row = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(sc_.cursor_row + 1u, std::max<std::uint16_t>(rows_, 1)));
        sc_.row_absolute = false;
        // `last_` notes the latest line feed, carriage return or text. Escape sequences leave it
        // alone, so a line feed followed by a colour reset still counts as ending the chunk on a
        // line.
        last_ = '\n';
        ++i;
      } else if (c == '\r') {
        last_ = '\r';
        ++i;
      } else if (c == kEsc) {
        if (i + 1 == n) {
          carry(i, 0);
          return;
        }
        const char d = text_[i + 1];
        if (d == '[' || d == '<' || d == '=' || d == '>') {
          const ControlSequence seq = scan_control(text_, i + 2);
          if (!seq.complete) {
            carry(i, 1);
            return;
          }
          // An ESC ends the sequence and starts the next one.
          std::size_t end = seq.end;
          if (seq.final == kEsc) --end;
          control(seq, d, i);
          i = end;
        } else if (d == ']') {
          const std::size_t end = skip_osc(text_, i + 2);
          // skip_osc returns the text's end when it finds no terminator, so the last bytes are
          // checked to tell a finished command from a cut one. The bounds keep the introducer's
          // own bytes out of that check.
          const bool bel = end > i + 2 && text_[end - 1] == kBel;
          const bool st = end >= i + 4 && text_[end - 1] == '\\' && text_[end - 2] == kEsc;
          if (!bel && !st) {
            carry(i, 2);
            return;
          }
          osc(text_.substr(i + 2, end - (i + 2) - (bel ? 1 : 2)), i);
          i = end;
        } else if (d == kEsc) {
          ++i;  // a second ESC starts the sequence afresh, as it does in a terminal
        } else {
          i += 2;
        }
      } else if (c >= 0x20 && c != 0x7F) {
        const std::size_t start = i;
        // Takes a whole run of printable bytes, including those of multi-byte characters, as one
        // draw on the current row; line wrapping is not followed.
        while (i < n) {
          const auto b = static_cast<unsigned char>(text_[i]);
          if (b < 0x20 || b == 0x7F) break;
          ++i;
        }
        draw(start);
        last_ = 'x';
      } else {
        ++i;
      }
    }
  }

  // The line-feed bookkeeping at the end of the text.
  void finish() {
    const auto previous = sc_.output_at;
    if (last_ == '\n') {
      sc_.line_at = now_;
      // A shell line that ends after half a second of silence starts a new stretch of output, so
      // rows drawn earlier no longer count towards the two rows that suggest a full-screen
      // program.
      if (sc_.level == TuiMode::Canonical && previous && now_ >= *previous &&
          now_ - *previous >= std::chrono::milliseconds(500)) {
        std::fill(sc_.rows_drawn.begin(), sc_.rows_drawn.end(), 0);
        sc_.draw_log.clear();
      }
    }
    sc_.output_at = now_;
  }

  std::optional<TuiVerdict> verdict;

 private:
  // Turns a position in the joined text into one in the caller's chunk. With 3 carried bytes,
  // position 10 becomes 7, and a sequence that began in the carried part reports 0.
  std::size_t offset(std::size_t pos) const { return pos >= old_pending_ ? pos - old_pending_ : 0; }

  // The sequence from `at` to the end goes to the next chunk; a sequence past the bound is passed
  // over instead. Kind: 0 a lone ESC, 1 a control sequence, 2 an OSC.
  void carry(std::size_t at, int kind) {
    const std::string_view rest = text_.substr(at);
    if (rest.size() <= kTuiPendingMax) {
      sc_.pending.assign(rest);
      return;
    }
    sc_.pending.clear();
    // The kind of sequence and whether it broke off on an ESC must be remembered, because its
    // bytes are dropped here and skip_overlong has nothing else to go by.
    sc_.overlong = kind == 1 ? 1 : (rest.back() == kEsc ? 3 : 2);
  }

  void raise(TuiMode target, const char* reason, bool via_alt, std::size_t at) {
    // Raises only upward, relying on the order of the TuiMode values; a signal for the current
    // level or a lower one produces no verdict.
    if (sc_.level >= target) return;
    // Leaving the shell's level starts the drawing records afresh, whereas going from inline to
    // full-screen keeps them, so rows drawn inline still count.
    if (sc_.level == TuiMode::Canonical) {
      sc_.alt_left = false;
      sc_.scroll_region_seen = false;
      sc_.draw_log.clear();
      // Rows are indexed from 1, so the vector has one slot more than the height and slot 0 stays
      // unused. 24 rows need 25 slots, and a height of 0 or 1 gets two.
      sc_.rows_drawn.assign(static_cast<std::size_t>(rows_ < 2 ? 1 : rows_) + 1, 0);
    }
    sc_.level = target;
    if (via_alt) sc_.alt_entered = true;
    verdict = TuiVerdict{reason, offset(at), target, via_alt, false};
  }

  void draw(std::size_t at) {
    const std::uint16_t row = sc_.cursor_row;
    // A row counts the first time it is drawn on. It enters the draw log only when the cursor is
    // hidden and was placed by an absolute address, and tui_hold_resize later judges the program
    // by those rows.
    if (row < sc_.rows_drawn.size() && sc_.rows_drawn[row] == 0) {
      sc_.rows_drawn[row] = 1;
      if (sc_.cursor_hidden && sc_.row_absolute) sc_.draw_log.push_back({row, now_});
    }
    // A scroll region alone does not prove a full-screen program; text on at least two rows is
    // needed as well.
    if (sc_.scroll_region_seen && sc_.level != TuiMode::Fullscreen &&
        tui_rows_drawn(sc_, rows_) >= 2) {
      raise(TuiMode::Fullscreen, "stbm-draw", false, at);
    }
  }

  void keyboard_signal(std::size_t at) {
    sc_.inline_signal_in_alt |= sc_.in_alt;
    raise(TuiMode::Inline, "kitty-keyboard", false, at);
  }

  // The level stays raised here. `alt_left` lets quiet_exit end it once the program has been
  // silent, or lets a shell mark report that the screen was left.
  void leave_alt() {
    sc_.alt_left = true;
    sc_.in_alt = false;
    sc_.inline_signal_in_alt = false;
  }

  // Row 0 and a missing row mean row 1. With 24 rows, 999 becomes 24; when the height is 0 it is
  // unknown, and only the 16-bit limit applies.
  std::uint16_t row_capped(std::uint32_t row) const {
    row = std::max<std::uint32_t>(row, 1);
    row = std::min<std::uint32_t>(row, kRowMax);
    if (rows_ > 0) row = std::min<std::uint32_t>(row, rows_);
    return static_cast<std::uint16_t>(row);
  }

  // Handles private sequences first, then keyboard sequences under any introducer, and last the
  // plain ones after ESC [, which move the cursor, clear the screen or set the scroll region.
  void control(const ControlSequence& seq, char introducer, std::size_t at) {
    const std::uint32_t last = last_param(seq);
    const std::uint32_t first = first_param(seq);
    if (seq.private_flag) {
      // These switches are independent of the level. One sequence may set several, so
      // "?1004;2004h" turns on both focus reports and bracketed paste.
      if (introducer == '[' && seq.marker == 0 && (seq.final == 'h' || seq.final == 'l')) {
        const bool on = seq.final == 'h';
        if (any_of(seq, {2004})) sc_.bracketed_paste = on;
        if (any_of(seq, {2031})) sc_.color_scheme_reports = on;
        if (any_of(seq, {1004})) {
          // The generation steps when focus reporting goes from off to on; enabling it again while
          // it is on is not a new request.
          if (on && !sc_.focus_reporting) ++sc_.focus_generation;
          sc_.focus_reporting = on;
        }
      }
      switch (seq.final) {
        case 'h':
          // The first matching group wins, so a sequence that names both 1049 and a mouse mode
          // reports the alternate screen. The in_alt flag is set outside raise because raise
          // returns early when the level is already full-screen.
          if (any_of(seq, {1047, 1048, 1049})) {
            sc_.alt_left = false;
            sc_.in_alt = true;
            sc_.inline_signal_in_alt = false;
            raise(TuiMode::Fullscreen, "alt-enter", true, at);
          } else if (any_of(seq, {2026})) {
            // Synchronized output is counted so that nested blocks pair up with their ends; the
            // count stops at 65,535 here and at 0 on the way down. While it is above zero, osc
            // ignores command lines and prompt marks.
            if (sc_.sync_depth < kRowMax) ++sc_.sync_depth;
            sc_.inline_signal_in_alt |= sc_.in_alt;
            raise(TuiMode::Inline, "sync-output", false, at);
          } else if (any_of(seq, {9, 1000, 1001, 1002, 1003, 1005, 1006, 1015, 1016})) {
            sc_.inline_signal_in_alt |= sc_.in_alt;
            raise(TuiMode::Inline, "mouse-focus", false, at);
          } else if (last == 25) {
            sc_.cursor_hidden = false;
          }
          break;
        case 'l':
          if (last == 1047 || last == 1048 || last == 1049) leave_alt();
          if (last == 25) sc_.cursor_hidden = true;
          if (last == 2026 && sc_.sync_depth > 0) --sc_.sync_depth;
          break;
        case 'm':
          if (seq.count >= 2 && first == 4) keyboard_signal(at);
          break;
        case 'u':
          keyboard_signal(at);
          break;
        default:
          break;
      }
      return;
    }
    // A bare ESC [ u restores the cursor and says nothing about the keyboard, so after "[" a "="
    // or ">" marker is required.
    if (seq.final == 'u' &&
        (introducer != '[' || seq.marker == '=' || seq.marker == '>')) {
      keyboard_signal(at);
      return;
    }
    if (seq.final == 'm' && seq.marker == '>' && seq.count >= 2 && first == 4) {
      keyboard_signal(at);
      return;
    }
    if (introducer != '[') return;
    switch (seq.final) {
      case 'A':
        if (last != 0) {
          // Moving up stops at row 1: from row 5, a count of 2 gives row 3 and a count of 9 gives
          // row 1.
          sc_.cursor_row = static_cast<std::uint16_t>(
              last >= sc_.cursor_row ? 1u : static_cast<std::uint32_t>(sc_.cursor_row) - last);
        }
        sc_.row_absolute = false;
        break;
      case 'H':
      case 'f':
        // The row is the first of the two parameters, since the column follows it. Absolute
        // placement is noted because draw logs just the rows reached that way.
        sc_.cursor_row = row_capped(first);
        sc_.row_absolute = true;
        break;
      case 'd':
        sc_.cursor_row = row_capped(last);
        sc_.row_absolute = true;
        break;
      case 'l':
        if (last == 47) leave_alt();
        break;
      case 'J':
        // A clear that began in the carried tail is not noted, as it has no position of its own in
        // this chunk. At the inline level only clearing the scrollback (3) counts, and a later
        // clear in the same chunk replaces an earlier one.
        if ((last == 2 || last == 3) && at >= old_pending_ &&
            (sc_.level == TuiMode::Canonical || (sc_.level == TuiMode::Inline && last == 3))) {
          sc_.clear_seen = offset(at);
        }
        break;
      case 'r':
        // A region sequence without a non-zero parameter resets the margins, so it is no sign of a
        // full-screen layout; "1;24r" is one.
        if (std::any_of(seq.params.begin(),
                        seq.params.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(seq.count, kCountedParams)),
                        [](std::uint32_t p) { return p != 0; })) {
          sc_.scroll_region_seen = true;
          // The rows may have been drawn before the region was set, so the test in draw is
          // repeated here.
          if (tui_rows_drawn(sc_, rows_) >= 2) raise(TuiMode::Fullscreen, "stbm-draw", false, at);
        }
        break;
      default:
        break;
    }
  }

  void osc(std::string_view body, std::size_t at) {
    if (body == "9;4" || body.substr(0, 4) == "9;4;") {
      // "9;4" alone reports state 0, but "9;4;" has an empty state field and reports nothing.
      progress(body.size() == 3 ? std::nullopt : std::optional(body.substr(4)));
    } else if (body.substr(0, 2) == "0;" || body.substr(0, 2) == "2;") {
      // A title counts as the running program's only between a B or C mark and the next D mark; a
      // title set at the prompt is not kept.
      if (sc_.command_running) {
        std::string title = tui_clean_text(body.substr(2));
        if (!title.empty()) sc_.running_titles.push_back(std::move(title));
      }
    } else if (body.size() >= 6 && body.substr(0, 6) == "633;E;") {
      if (sc_.sync_depth == 0) {
        std::string line = tui_clean_text(body.substr(6));
        if (!line.empty()) sc_.command_lines.push_back(std::move(line));
      }
    } else if (body.size() >= 5 && body.substr(0, 4) == "133;" && body[4] >= 'A' &&
               body[4] <= 'D') {
      if (sc_.sync_depth != 0) return;
      shell_mark(body[4], at);
    }
  }

  // The fields after "9;4;": state and value; none for "9;4" alone (state 0).
  void progress(std::optional<std::string_view> fields_given) {
    std::uint32_t state = 0;
    std::uint32_t value = 0;
    if (fields_given) {
      const std::string_view fields = *fields_given;
      const std::size_t semi = fields.find(';');
      const auto st = plus_decimal(fields.substr(0, semi));
      if (!st || *st > 4) return;
      state = *st;
      if (semi != std::string_view::npos) {
        std::string_view rest = fields.substr(semi + 1);
        rest = rest.substr(0, rest.find(';'));
        const auto v = plus_decimal(rest);
        if (!v) return;
        value = std::min<std::uint32_t>(*v, 100);
      }
    }
    sc_.progress_reports.emplace_back(static_cast<std::uint8_t>(state),
                                      static_cast<std::uint8_t>(value));
  }

  void shell_mark(char letter, std::size_t at) {
    sc_.shell_integration = true;
    if (letter == 'B' || letter == 'C') sc_.command_running = true;
    if (letter == 'D') sc_.command_running = false;
    sc_.prompt_marks.push_back(letter);
    // A prompt mark shows that the shell has the screen again, so whichever letter it is ends a
    // raised level.
    if (sc_.level != TuiMode::Canonical) {
      // Read before tui_reset, which clears the flag the verdict reports.
      const bool left = sc_.alt_left;
      tui_reset(sc_);
      verdict = TuiVerdict{"osc133", offset(at), TuiMode::Canonical, false, left};
    }
  }

 public:
  // Returns to the shell's level and forgets what led away from it. The cursor row, the cursor's
  // visibility and the terminal mode switches stay, because they describe the terminal rather than
  // the level; rows_drawn keeps its size and is just zeroed.
  static void tui_reset(TuiScanner& sc) {
    sc.level = TuiMode::Canonical;
    sc.sync_depth = 0;
    sc.alt_entered = false;
    sc.alt_left = false;
    sc.in_alt = false;
    sc.scroll_region_seen = false;
    sc.inline_signal_in_alt = false;
    sc.draw_log.clear();
    std::fill(sc.rows_drawn.begin(), sc.rows_drawn.end(), 0);
  }

 private:
  TuiScanner& sc_;
  std::string_view text_;
  std::size_t old_pending_;
  Clock::time_point now_;
  std::uint16_t rows_;
  char last_ = 0;
};

// The level ends before the new text is looked at: the program left the alternate screen 300 ms
// ago or more with its cursor shown, or an inline program printed a line and fell silent.
std::optional<TuiVerdict> quiet_exit(TuiScanner& sc, Clock::time_point now) {
  if (sc.level == TuiMode::Canonical) return std::nullopt;
  const std::uint64_t ms = sc.output_at ? whole_ms_since(*sc.output_at, now) : 0;
  // Needs all of these: the alternate screen was entered and left, the cursor is shown again, and
  // 300 ms have passed since the last output.
  if (sc.alt_left && !sc.cursor_hidden && ms >= 300 && sc.alt_entered) {
    TuiScan::tui_reset(sc);
    return TuiVerdict{"alt-exit", 0, TuiMode::Canonical, false, true};
  }
  // Silence is a weaker sign than a prompt mark, so this guess is skipped once the shell has sent
  // a mark; shell_mark ends the level then.
  if (!sc.alt_entered && tui_quiet_after_line(sc, ms) && !sc.shell_integration &&
      sc.level == TuiMode::Inline) {
    const bool left = sc.alt_left;
    TuiScan::tui_reset(sc);
    return TuiVerdict{"exit-quiet", 0, TuiMode::Canonical, false, left};
  }
  return std::nullopt;
}

}  // namespace

std::optional<TuiVerdict> tui_scan(TuiScanner& sc, std::string_view text, Clock::time_point now,
                                   std::uint16_t rows) {
  std::optional<TuiVerdict> exit = quiet_exit(sc, now);
  // Taken after quiet_exit, so a level raised again by this chunk is compared with the shell's
  // level rather than the one that just ended.
  const TuiMode before = sc.level;

  std::string joined;
  std::string_view all = text;
  // The length is read before the string is moved from, since its size afterwards is unspecified.
  // `all` then views `joined`, which must live until the scan is done.
  const std::size_t old_pending = sc.pending.size();
  if (old_pending != 0) {
    joined.reserve(old_pending + text.size());
    joined = std::move(sc.pending);
    joined.append(text);
    all = joined;
  }
  sc.pending.clear();
  // A clear is reported for the chunk it came in, so the previous chunk's position must not
  // linger.
  sc.clear_seen.reset();

  std::size_t from = 0;
  // carry empties the tail when it starts an overlong skip, so the text here is the new chunk
  // alone. If the sequence goes on past its end, the scan has nothing to walk but still stamps the
  // output time.
  if (sc.overlong != 0) from = skip_overlong(sc, all);

  TuiScan scan(sc, all, old_pending, now, rows);
  scan.run(from);
  scan.finish();

  if (exit) {
    // The chunk that ended the level was scanned from the shell's level: a raise in it wins.
    if (sc.level != TuiMode::Canonical) return scan.verdict;
    return exit;
  }
  // A level raised and reset within one chunk ends where it began and is not reported, even though
  // a verdict was noted.
  if (sc.level == before) return std::nullopt;
  return scan.verdict;
}

std::size_t tui_rows_drawn(const TuiScanner& scanner, std::uint16_t rows) {
  if (scanner.rows_drawn.empty()) return 0;
  // After the screen has shrunk, rows below its new height are left out of the count; after it has
  // grown, the vector's size is the limit.
  const std::size_t top = std::min<std::size_t>(rows, scanner.rows_drawn.size() - 1);
  std::size_t count = 0;
  for (std::size_t i = 1; i <= top; ++i) count += scanner.rows_drawn[i] != 0;
  return count;
}

// Once the alternate screen has been left but the level not yet ended, the resize is held. Inside
// it, a scroll region or an inline signal means no hold; otherwise it is held as long as the
// logged draws stay on row 1, which an empty log satisfies as well.
bool tui_hold_resize(const TuiScanner& sc) {
  if (sc.level != TuiMode::Fullscreen || !sc.alt_entered) return false;
  if (!sc.in_alt) return true;
  if (sc.scroll_region_seen || sc.inline_signal_in_alt) return false;
  return std::all_of(sc.draw_log.begin(), sc.draw_log.end(),
                     [](const DrawnRow& d) { return d.row <= 1; });
}

std::string tui_clean_text(std::string_view raw) {
  static constexpr state::ControlTextRule kShown{
      .fold_white_space = true, .trim = true, .max_chars = 60, .ellipsis = true};
  return state::control_text_clean(raw, kShown);
}

}  // namespace pellora::stream
