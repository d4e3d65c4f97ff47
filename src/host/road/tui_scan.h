#pragma once
// The scan of a session's output for its full-screen scanner, as the output pump passes each chunk
// in stream order: which kind of program is in front (a shell, an inline interface, a full-screen
// program), the shell-integration marks, command lines, running titles and taskbar progress, the
// screen clears, and the terminal modes that the input side reads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/model/session_stream.h"

namespace pellora::host {
struct RoadSeams;
}

namespace pellora::stream {

// Scans one chunk of output for a grid of `rows` rows. Returns a verdict only when the level after
// the chunk differs from the level before it; a chunk that ends a program's level is scanned from
// the shell's level, and a raise in it is the verdict. The scan is also the one reader of the modes
// the input side reads: a DEC private mode switch (ESC [ ? ... h or l, no other marker) that names
// 2004, 2031 or 1004 among its first four parameters sets or clears `bracketed_paste`,
// `color_scheme_reports` or `focus_reporting`, in stream order, the last switch winning.
std::optional<TuiVerdict> tui_scan(TuiScanner& scanner, std::string_view text,
                                   std::chrono::steady_clock::time_point now, std::uint16_t rows);

// The number of rows 1 to `rows` that have been drawn on.
std::size_t tui_rows_drawn(const TuiScanner& scanner, std::uint16_t rows);

// Whether the owner's resizes wait: a program entered the alternate screen and has drawn nothing
// past its first row with a hidden cursor yet, or has left the alternate screen and its level has
// not dropped.
bool tui_hold_resize(const TuiScanner& scanner);

// A title or command line as windows show it: controls as spaces, white space runs as one space,
// trimmed, at most 60 characters (59 and "…" when longer); empty when nothing is left.
std::string tui_clean_text(std::string_view raw);

}  // namespace pellora::stream

namespace pellora::host {

// Puts the full-screen scan in the road's hook.
void tui_road_install(RoadSeams& road);

}  // namespace pellora::host
