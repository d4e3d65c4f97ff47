// Fuzzes the full-screen scan as the pump runs it: the input is cut into chunks (one input byte
// gives a chunk's length and how often it comes in a row, so that long sequences reach the carry
// bound), made valid UTF-8 as the road makes it, and scanned at one instant for a 24-row grid.
// Checks: nothing crashes, the carried sequence never passes its bound and always starts with ESC,
// the row table keeps its size and the cursor stays on the grid; and for a run no longer than the
// carry bound (so no sequence is dropped) the marks, progress reports, command lines, titles,
// modes, level and cursor row do not depend on where the chunks were cut. (The row table may: a run of text that
// raises the level clears the table once, and where a cut falls decides whether the run's row is
// marked again after that.)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/road/tui_scan.h"
#include "host/stream/stream_filter.h"

namespace {

using namespace pellora::stream;

// How often a chunk comes in a row, by the top two bits of its length byte.
constexpr std::size_t kRepeats[4] = {1, 2, 64, 1024};

constexpr std::uint16_t kRows = 24;

void check_bounds(const TuiScanner& sc) {
  if (sc.pending.size() > kTuiPendingMax) __builtin_trap();
  if (!sc.pending.empty() && sc.pending[0] != '\x1b') __builtin_trap();
  if (sc.rows_drawn.size() != kRows + 1u || sc.rows_drawn[0] != 0) __builtin_trap();
  if (sc.cursor_row < 1 || sc.cursor_row > kRows) __builtin_trap();
  if (sc.overlong > 3) __builtin_trap();
  for (const auto& row : sc.draw_log) {
    if (row.row < 1 || row.row > kRows) __builtin_trap();
  }
  for (const auto& text : sc.command_lines) {
    // At most 60 characters: 59 of up to 4 bytes and an ellipsis.
    if (text.empty() || text.size() > 59 * 4 + 3) __builtin_trap();
  }
  for (const auto& [state, value] : sc.progress_reports) {
    if (state > 4 || value > 100) __builtin_trap();
  }
}

// Everything the pump takes from the scanner, gathered over a whole run.
struct Taken {
  std::vector<char> marks;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> progress;
  std::vector<std::string> command_lines;
  std::vector<std::string> titles;
  void take(TuiScanner& sc) {
    marks.insert(marks.end(), sc.prompt_marks.begin(), sc.prompt_marks.end());
    progress.insert(progress.end(), sc.progress_reports.begin(), sc.progress_reports.end());
    command_lines.insert(command_lines.end(), sc.command_lines.begin(), sc.command_lines.end());
    titles.insert(titles.end(), sc.running_titles.begin(), sc.running_titles.end());
    sc.prompt_marks.clear();
    sc.progress_reports.clear();
    sc.command_lines.clear();
    sc.running_titles.clear();
  }
  bool operator==(const Taken&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  TuiScanner chunked = tui_scanner_new(kRows);
  Taken chunked_taken;
  std::string text;  // the scanned text in order, while short enough to compare
  std::string buffer;  // bytes held back until their character is whole
  std::size_t at = 0;
  while (at < input.size()) {
    const auto head = static_cast<unsigned char>(input[at]);
    const std::string_view bytes = input.substr(at, 1 + head % 64);
    at += bytes.size();
    for (std::size_t n = kRepeats[head / 64]; n > 0; --n) {
      buffer.append(bytes);
      const std::string chunk = stream_take_utf8_prefix(buffer);
      if (chunk.empty()) continue;
      if (text.size() <= kTuiPendingMax) text.append(chunk);
      (void)tui_scan(chunked, chunk, now, kRows);
      check_bounds(chunked);
      (void)tui_hold_resize(chunked);
      if (tui_rows_drawn(chunked, kRows) > kRows) __builtin_trap();
      chunked_taken.take(chunked);
    }
  }

  if (text.size() > kTuiPendingMax) return 0;
  TuiScanner whole = tui_scanner_new(kRows);
  Taken whole_taken;
  (void)tui_scan(whole, text, now, kRows);
  check_bounds(whole);
  whole_taken.take(whole);
  if (!(whole_taken == chunked_taken)) __builtin_trap();
  if (whole.level != chunked.level || whole.focus_generation != chunked.focus_generation ||
      whole.focus_reporting != chunked.focus_reporting ||
      whole.color_scheme_reports != chunked.color_scheme_reports ||
      whole.bracketed_paste != chunked.bracketed_paste ||
      whole.command_running != chunked.command_running || whole.cursor_row != chunked.cursor_row) {
    __builtin_trap();
  }
  return 0;
}
