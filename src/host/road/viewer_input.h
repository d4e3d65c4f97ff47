#pragma once
// The one road of viewer input into a session. Keystrokes and pastes of desktop windows and paired
// devices, the replies of their terminal emulators, focus reports and the host's own answers to
// terminal queries all pass through session_write_input_from, which drops what a running program
// must not see (input to a session that is not running, mouse reports outside full-screen programs,
// stale replies, repeated focus reports), keeps the typing bookkeeping (times, Enter, grid claim,
// notices, interaction order) and offers the bytes to the session's writer queue without waiting.
// A viewer's resize request comes through here too.
//
// Nothing here reports an error to the viewer: dropped input leaves only a sync-debug line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/model/viewer.h"
#include "host/records/workspace_records.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::stream {

// A viewer's terminal size sent along with its input, when it has both numbers.
using GridHint = std::optional<std::pair<std::uint16_t, std::uint16_t>>;  // cols, rows

// ---- the input function and its entries ----

// Takes "desktop state" for the lookup through the queueing; keep-awake, notice recall and
// broadcasts run after it is released.
void session_write_input_from(host::HostCore& core, const std::string& session_id,
                              std::string_view bytes, const sessions::ViewerKey& key,
                              GridHint grid_hint);
// The input of the desktop window `label`.
void desktop_session_input(host::HostCore& core, const std::string& label,
                           const std::string& session_id, std::string_view bytes,
                           GridHint grid_hint);
// The input of a remote client; all connections of one paired device share its key.
void remote_session_input(host::HostCore& core, const std::string& client_id,
                          const std::string& session_id, std::string_view bytes,
                          GridHint grid_hint);

// A remote viewer's key id: the device id of the client once it has one, else the client id.
// Takes "remote clients" (never together with "desktop state").
std::string remote_viewer_key(host::HostCore& core, const std::string& client_id);

// ---- paste ----

// The bytes a paste sends: line ends become CR; while the program asked for bracketed paste the
// text is wrapped in ESC[200~ ... ESC[201~ with every ESC taken out of it, so pasted text cannot
// close the bracket early. Reads the flag under "desktop state" (off for an unknown session).
std::string terminal_input_prepare_paste(host::HostCore& core, const std::string& session_id,
                                         std::string_view text);
// The same for a known flag.
std::string paste_text_prepare(std::string_view text, bool bracketed);

// ---- resize requests ----

// A viewer's size report: records its viewport, ends the creation-grid hold, and with claim takes
// the grid (and counts as an interaction with the session).
void session_resize_from(host::HostCore& core, const std::string& session_id, std::uint16_t cols,
                         std::uint16_t rows, const sessions::ViewerKey& key, bool claim);
void desktop_session_resize(host::HostCore& core, const std::string& label,
                            const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
                            bool claim);
void remote_session_resize(host::HostCore& core, const std::string& client_id,
                           const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
                           bool claim);

// ---- classification ----

// Whether the whole input is exactly one mouse report (SGR ESC[<b;x;yM or m, urxvt ESC[b;x;yM, or
// classic ESC[M with three characters U+0020..U+00FF) while the session is in canonical mode.
bool input_is_mouse_report(state::TuiMode mode, std::string_view bytes);

// True for exactly ESC[I (focus in), false for exactly ESC[O (focus out), nothing otherwise.
std::optional<bool> input_is_focus_report(std::string_view bytes);

// Folds one viewer's focus report into the session's one focus state: the three bytes to send, or
// nothing when the program already has that state since it last switched focus reporting on.
std::optional<std::string_view> input_fold_focus_report(sessions::FocusFold& fold,
                                                        const sessions::ViewerKey& key,
                                                        bool focus_in, std::uint32_t generation);

// Whether typed bytes may still be echoed: they do not begin with ESC and hold a CR or a printable
// character (U+0020 and above, except U+007F to U+009F).
bool input_sets_echo_probe(std::string_view bytes);

// ---- interaction order ----

// Stamps the session as the latest one the user interacted with ("desktop state" held): the next
// interaction number and `interactedAt` at `unix_ms`. True when the session had never been
// stamped or another session of its project had been used more recently. False for an unknown id.
bool session_interaction_stamp(host::DesktopState& state, const std::string& session_id,
                               std::int64_t unix_ms);

}  // namespace pellora::stream

namespace pellora::sessions {

// The same under the "desktop state" lock; nothing for an unknown session.
void pty_session_note_grid_locked(host::HostCore& core, const std::string& id, std::uint16_t cols,
                                  std::uint16_t rows);

// A grid the keeper reported: recorded at the current end of output (the cached grid stays), then
// broadcast with no lock held.
void pty_session_record_grid(host::HostCore& core, const std::string& id, std::uint16_t cols,
                             std::uint16_t rows);

}  // namespace pellora::sessions
