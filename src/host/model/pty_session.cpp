/*
 * Builds the record of a new console session and keeps its grid size in step with its list of grid
 * epochs. A resize request is clamped, compared with the current size and passed to the console;
 * unless grid changes come in the stream, it is then noted as an epoch at the current end of
 * output. A returned epoch tells the caller that one was added to the list.
 */
#include "host/model/pty_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "host/records/host_helpers.h"
#include "host/store/state_file.h"
#include "common/debug_log.h"
#include "keeper/grid_epochs.h"

namespace pellora::sessions {

// Takes over the record, master, input queue and killer, which the caller has moved in.
LiveSession pty_session_new(state::TerminalSession record, std::unique_ptr<ConsoleMaster> master,
                            InputQueue input, std::unique_ptr<ConsoleKiller> killer,
                            std::uint16_t cols, std::uint16_t rows,
                            std::optional<std::uint32_t> pid) {
  LiveSession s;
  s.tui = stream::tui_scanner_new(rows);
  s.writer = std::move(input);
  s.session = std::move(record);
  // The starting grid counts as an epoch at offset 0, so output has a grid from its first byte.
  s.grid_epochs = {GridEpoch{0, cols, rows}};
  s.stream_id = state::new_uuid_v4();
  s.activity.since_text = host::format_rfc3339_ms(state::debug_now_unix_ms());
  s.activity.changed_at = std::chrono::steady_clock::now();
  s.pid = pid;
  s.master = std::move(master);
  s.killer = std::move(killer);
  s.cols = cols;
  s.rows = rows;
  return s;
}

std::optional<GridEpoch> pty_session_note_grid(LiveSession& session, std::uint16_t cols,
                                               std::uint16_t rows) {
  if (session.cols == cols && session.rows == rows) return std::nullopt;
  session.cols = cols;
  session.rows = rows;
  // The epoch sits at the end of the output so far, so the new grid applies to the bytes that
  // follow.
  GridEpoch epoch{session.end_offset, cols, rows};
  keeper::grid_epoch_push(session.grid_epochs, epoch);
  return epoch;
}

std::optional<GridEpoch> pty_session_resize(LiveSession& session, std::uint16_t cols,
                                            std::uint16_t rows,
                                            std::chrono::steady_clock::time_point now) {
  // Clamping comes before the comparison, so asking for 2000 columns twice becomes 1600 both times
  // and the second request changes nothing. Columns 0 to 2 become 2, and 0 rows become 1.
  cols = cols < 3 ? std::uint16_t{2} : std::min<std::uint16_t>(cols, 1600);
  rows = rows == 0 ? std::uint16_t{1} : std::min<std::uint16_t>(rows, 500);
  if (session.cols == cols && session.rows == rows) return std::nullopt;
  if (session.master) (void)session.master->resize(ConsoleSize{rows, cols, 0, 0});
  session.last_resize_at = now;
  if (session.grid_in_stream) {
    // The keeper reports the change back at its place in the output.
    session.cols = cols;
    session.rows = rows;
    return std::nullopt;
  }
  return pty_session_note_grid(session, cols, rows);
}

std::optional<GridEpoch> pty_session_resize(LiveSession& session, std::uint16_t cols,
                                            std::uint16_t rows) {
  return pty_session_resize(session, cols, rows, std::chrono::steady_clock::now());
}

}  // namespace pellora::sessions
