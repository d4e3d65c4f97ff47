#pragma once
// The terminal output pump: the one place where a chunk of a session's output becomes part of the
// host's state and reaches its viewers. Under "desktop state" (taken once) it lets the full-screen
// scan judge the chunk, wraps it with the alternate-screen text the host adds around full-screen
// programs, appends it to the retained text at its absolute offset, keeps the tail text, the title,
// the modes, the deferred grid and the marks up to date and looks for bells; then, with the lock
// released, it answers terminal queries when nobody watches, sends the chunk to every window and
// device that shows the session, and announces what the chunk changed.
//
// The parts that later code owns (launch markers, the full-screen scan, notices and clipboard,
// query replies, the working directory, activity, taskbar and completion) are the core's road hooks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/model/pty_interfaces.h"
#include "host/road/output_threads.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::stream {

// ---- the text the host adds around full-screen programs ----

// Enters the alternate screen for a program that draws in the normal one.
inline constexpr std::string_view kHostAltEnter = "\x1b[?1049h";
// Leaves the alternate screen the host entered.
inline constexpr std::string_view kHostAltLeave = "\x1b[?1047l\x1b[J";
// Resets the mouse modes a program may have left on (focus reporting and bracketed paste stay).
inline constexpr std::string_view kMouseModesReset = "\x1b[?9;1000;1001;1002;1003;1005;1006;1015;1016l";

// What the host adds when a full-screen program ends: the alternate-screen leave when the host had
// entered it and the program did not leave it itself, then always the mouse-mode reset.
std::string tui_exit_reset_text(bool host_alt_screen, bool left_alt);

// Calls that take longer than this under the pump's first lock hold are logged as slow.
inline constexpr std::chrono::milliseconds kPumpSlowCall{100};
// Bells closer together than this sound once.
inline constexpr std::chrono::milliseconds kBellQuietGap{500};
// A title keeps at most this many characters.
inline constexpr std::size_t kTitleMaxChars = 256;

// ---- the pump ----

// Pumps one chunk (valid UTF-8, never empty) of session `session_id`. The chunk's offset is the
// session's end offset before the call. A session that is gone drops the chunk silently.
void terminal_output_pump(host::HostCore& core, const std::string& session_id, std::string chunk);

// Starts a session's output road (reader and merge threads) with the pump as its sink. The live
// session must already be in the desktop state. A grid slot, when given, carries the keeper's grid
// reports into the road; the session then leaves its grid epochs to the road. Fails with
// "failed to spawn thread".
Status<> session_output_start(const std::shared_ptr<host::HostCore>& core,
                              const std::string& session_id,
                              std::unique_ptr<sessions::ConsoleReader> reader,
                              std::shared_ptr<sessions::GridCallbackSlot> grid_slot,
                              OutputRoadOptions options = {});

// ---- the pump's own scans ----

// Walks the text with the bell state kept in `state` between chunks; true when a bell (BEL outside
// any OSC, DCS, SOS, PM or APC string) was seen.
bool text_scan_escape_state(std::uint8_t& state, std::string_view text);

// The last title set in the text (ESC ] 0 or 2 ; title, ended by BEL or ESC \), its control
// characters left out and cut to 256 characters; none when no such title is left non-empty.
std::optional<std::string> last_title_in(std::string_view text);

// A bell at `now`: sounds (and returns true) unless the last one that sounded is less than 500 ms
// before it. Process-wide, under the "bell sound state" lock.
bool bell_ring(std::chrono::steady_clock::time_point now);

}  // namespace pellora::stream
