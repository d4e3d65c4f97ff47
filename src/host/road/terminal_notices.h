#pragma once
// Notifications and clipboard writes that programs print into their output (OSC 9, OSC 777
// notify, OSC 99 and OSC 52), found chunk by chunk with the sequences cut by a chunk's end
// carried, bounded and cleaned.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/road_seams.h"
#include "host/model/session_stream.h"

namespace pellora::stream {

// The longest body (after ESC ]) of an unfinished OSC sequence carried to the next chunk; a
// clipboard write (OSC 52) may carry a larger one. A longer sequence is dropped.
inline constexpr std::size_t kNoticeCarryMax = 8192;
inline constexpr std::size_t kNoticeClipboardCarryMax = 1398165;
// The most multi-part notifications assembled at once; one more starts the set afresh.
inline constexpr std::size_t kNoticePartsMax = 8;

// The notices of one chunk, in order; the clipboard writes go to the scanner's `clipboard`. While
// `quiet` is set both are discarded.
std::vector<host::TerminalNotice> terminal_notices_scan(TerminalNoticeScanner& scanner,
                                                        std::string_view text);

// The title (at most 256 characters) and body (at most 1024) with controls as spaces and trimmed;
// a lone title becomes the body; none when both are empty.
std::optional<host::TerminalNotice> terminal_notice_from_parts(std::string_view title,
                                                               std::string_view body);

// Empties the clipboard writes and returns the last.
std::optional<std::string> pending_queue_take_last(TerminalNoticeScanner& scanner);

// True, with the time kept, when the last notice that passed was a whole second ago or more (or
// none passed yet).
bool rate_gate_once_per_second(TerminalNoticeScanner& scanner,
                               std::chrono::steady_clock::time_point now);

// Standard base64; with `padded`, padding is required in canonical form, else none may be given.
std::optional<std::string> base64_decode_strict(std::string_view text, bool padded);

}  // namespace pellora::stream

namespace pellora::host {

// Puts the notice scan and the look-here part of notice delivery in the road's hooks.
void terminal_notices_road_install(RoadSeams& road);

}  // namespace pellora::host
