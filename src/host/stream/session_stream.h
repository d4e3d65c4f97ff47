#pragma once
// Placeholders for the stream processing's part of a live session, until that processing comes: the
// TUI scanner and the members the output pipeline keeps per session. Only their initial state is set
// here.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pellora::stream {

// A session's full-screen-program detection state: a row table of max(rows, 1) + 1 zeroed entries.
struct TuiScanner {
  std::vector<std::uint32_t> rows;
};

inline TuiScanner tui_scanner_new(std::uint16_t rows) {
  return TuiScanner{std::vector<std::uint32_t>(static_cast<std::size_t>(rows == 0 ? 1 : rows) + 1, 0)};
}

// The output pipeline's per-session state (mode journals, scanners, trackers); for now only the
// activity tracker's start.
struct SessionStreamState {
  std::string activity_since;  // RFC 3339 text of the creation time
  std::chrono::steady_clock::time_point activity_since_instant{};
};

}  // namespace pellora::stream
