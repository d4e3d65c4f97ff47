#pragma once
// The console part of a live session: the record kept in the desktop state for every running
// session, its grid with the history of grid epochs, resizing with clamping, and the handles a
// keeper session is taken apart into.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/model/output_progress.h"
#include "host/model/pty_interfaces.h"
#include "host/model/session_command.h"
#include "host/model/session_input.h"
#include "host/model/viewer.h"
#include "host/records/workspace_records.h"
#include "host/model/live_text.h"
#include "common/mode_journal.h"
#include "host/model/session_stream.h"
#include "wire/control.h"

namespace pellora::sessions {

using wire::GridEpoch;

// Everything the host keeps of one running session, under the "desktop state" lock.
struct LiveSession {
  // The session's record as windows and devices see it and the keeper keeps it.
  state::TerminalSession session;
  stream::TuiScanner tui;

  // ---- the output road ----
  // The newest output (host prefixes included), at most 2 MiB after each pump call.
  stream::RetainedText text;
  // Absolute stream offset just past the last byte ever appended to `text`; saturates.
  std::uint64_t end_offset = 0;
  std::string stream_id;  // a random version-4 UUID
  std::vector<GridEpoch> grid_epochs;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // The modes in force at the first byte of `text`, and two replay starting points inside it.
  stream::ModeJournal base_journal;
  stream::InlineView history_view;
  stream::InlineView tail_view;
  // The newest output before host prefixes, at most 8 KiB: searched for titles and directories.
  std::string tail_text;
  // The last working-directory report found in it, cleaned; a repeat of it is no change.
  std::string last_cwd_report;
  // The host put the alternate screen around a full-screen program that draws in the normal one.
  bool host_alt_screen = false;
  // Grid changes of this session arrive through its output stream (keeper sessions that report
  // them); resizes then leave the grid epochs to the road.
  bool grid_in_stream = false;
  // How far the road has got with the console's output; set when the road starts.
  std::shared_ptr<OutputProgress> output_progress;
  stream::TerminalNoticeScanner notices;
  stream::HostReplyState host_replies;

  // ---- the console ----
  InputQueue writer;
  std::unique_ptr<ConsoleMaster> master;
  std::unique_ptr<ConsoleKiller> killer;
  std::optional<std::uint32_t> pid;
  bool keeper_hosted = false;

  // ---- viewers, grid ownership and input timing ----
  std::map<ViewerKey, Viewport> viewports;
  std::optional<ViewerKey> grid_owner;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> applied_grid;  // cols, rows
  bool resize_pending = false;
  // The creator gave the size; cleared by the first resize request of any viewer.
  bool grid_locked = false;
  bool held = false;
  std::optional<std::chrono::steady_clock::time_point> held_since;
  std::optional<std::chrono::steady_clock::time_point> echo_probe_at;
  std::optional<std::chrono::steady_clock::time_point> last_input_at;
  std::optional<std::chrono::steady_clock::time_point> last_typed_at;
  std::optional<std::chrono::steady_clock::time_point> last_typed_busy_at;
  std::optional<std::chrono::steady_clock::time_point> last_resize_at;
  std::optional<std::uint32_t> shell_pid;
  std::optional<std::int64_t> program_probe_since;  // Unix ms
  FocusFold focus_fold;
  bool entered = false;
  bool auto_opened = false;
  std::uint64_t interaction_seq = 0;

  // ---- activity, notices, launchers ----
  stream::SessionActivity activity;
  stream::TaskbarTracker taskbar_tracker;
  // A notice, a completed run or a bell waits for the user.
  bool notice_pending = false;
  // Kept output is being replayed through the pump.
  bool replaying = false;
  std::optional<std::string> last_command_line;
  std::optional<std::string> last_running_title;
  stream::LauncherWatch launcher;
  bool launcher_ended = false;
  std::optional<std::uint32_t> launcher_exit_code;
};

LiveSession pty_session_new(state::TerminalSession record, std::unique_ptr<ConsoleMaster> master,
                            InputQueue input, std::unique_ptr<ConsoleKiller> killer,
                            std::uint16_t cols, std::uint16_t rows,
                            std::optional<std::uint32_t> pid);

// Clamps (cols: below 3 gives 2, at most 1600; rows: 0 gives 1, at most 500), resizes the console
// when the grid changes, stamps `last_resize_at` with `now`, and records the epoch unless the keeper
// reports grids itself.
std::optional<GridEpoch> pty_session_resize(LiveSession& session, std::uint16_t cols,
                                            std::uint16_t rows,
                                            std::chrono::steady_clock::time_point now);
// The same stamped with the system's monotonic clock.
std::optional<GridEpoch> pty_session_resize(LiveSession& session, std::uint16_t cols,
                                            std::uint16_t rows);

// A grid change at the current end of output: sets the cached grid and records the epoch.
std::optional<GridEpoch> pty_session_note_grid(LiveSession& session, std::uint16_t cols,
                                               std::uint16_t rows);

}  // namespace pellora::sessions
