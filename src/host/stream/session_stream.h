#pragma once
// The stream processing's per-session state that later parts of the road fill in: the full-screen
// scanner, the notice scanner, the host-reply scanner, the activity and taskbar trackers and the
// launcher watch. Until each comes, its state holds only what the road reads today; the pump's
// seams give the neutral answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/state/workspace_records.h"

namespace pellora::stream {

// A change of the session's full-screen level, as the scanner judges a chunk.
struct TuiVerdict {
  std::string reason;
  std::size_t offset = 0;  // byte position in the chunk
  state::TuiMode mode = state::TuiMode::Canonical;
  bool via_alt = false;   // the full screen was entered through the alternate screen
  bool left_alt = false;  // back to canonical: the program left the alternate screen itself
};

// A session's full-screen-program detection state.
struct TuiScanner {
  // A row table of max(rows, 1) + 1 zeroed entries.
  std::vector<std::uint32_t> rows;
  state::TuiMode level = state::TuiMode::Canonical;
  // A full clear of the screen seen in the last chunk, with its byte position in that chunk.
  std::optional<std::size_t> clear_seen;
  bool bracketed_paste = false;
  std::uint32_t focus_generation = 0;
  std::optional<std::chrono::steady_clock::time_point> spontaneous_at;
  // Shell-integration queues, emptied by the pump.
  std::vector<std::string> command_lines;    // OSC 633;E
  std::vector<std::string> running_titles;   // titles set while a command ran
  std::vector<char> prompt_marks;            // OSC 133 mark letters
  std::vector<std::pair<std::uint8_t, std::uint8_t>> progress_reports;  // OSC 9;4 (state, value)
};

inline TuiScanner tui_scanner_new(std::uint16_t rows) {
  TuiScanner scanner;
  scanner.rows.assign(static_cast<std::size_t>(rows == 0 ? 1 : rows) + 1, 0);
  return scanner;
}

// OSC notices and clipboard writes, and the bell detection state.
struct TerminalNoticeScanner {
  bool quiet = false;          // set while kept output is replayed: no bells, no notices
  std::uint8_t bell_state = 0; // text_scan_escape_state's state byte
};

// Terminal queries the host may answer while nobody watches.
struct HostReplyState {};

// The active/idle state machine.
struct SessionStreamState {
  std::string activity_since;  // RFC 3339 text of the creation time
  std::chrono::steady_clock::time_point activity_since_instant{};
};

// The taskbar progress a session reports.
struct TaskbarTracker {};

// The launch-marker handling of a launcher's session.
struct LauncherWatch {};

}  // namespace pellora::stream
