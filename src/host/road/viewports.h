#pragma once
// Whose size a session's console follows. Every viewer that reports a size has a viewport; one
// viewer owns the grid, and only the owner's size reaches the console. A claim (typing with a size,
// a resize with claim, an attach with claim) takes the grid at once; a non-owner's size is only
// remembered in its viewport.
//
// Everything here runs with the "desktop state" lock held by the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/model/pty_session.h"
#include "host/model/viewer.h"
#include "host/records/workspace_records.h"
#include "wire/control.h"

namespace pellora::stream {

// A key as debug lines write it: the kind name and the quoted id, `Desktop("main")`.
std::string viewer_key_text(const sessions::ViewerKey& key);

// Records the viewer's size with `now` as its claim time, adding the viewport when it has none.
void viewport_claim(sessions::LiveSession& s, const sessions::ViewerKey& key, std::uint16_t cols,
                    std::uint16_t rows, std::chrono::steady_clock::time_point now);

// The owner decision: with claim, or when nobody owns the grid, the key becomes the owner. When the
// key owns the grid and the session does not hold its creation grid, the size becomes the applied
// grid and the console is resized to it; the recorded grid change comes back (none when the clamped
// size is the current one, or when the keeper reports grids through the output).
std::optional<wire::GridEpoch> grid_owner_apply(sessions::LiveSession& s,
                                                const sessions::ViewerKey& key,
                                                std::uint16_t cols, std::uint16_t rows,
                                                bool claim,
                                                std::chrono::steady_clock::time_point now);

// With claim: viewport_claim, then grid_owner_apply with claim. Without claim nothing happens.
std::optional<wire::GridEpoch> viewport_claim_if(sessions::LiveSession& s,
                                                 const sessions::ViewerKey& key,
                                                 std::uint16_t cols, std::uint16_t rows,
                                                 bool claim,
                                                 std::chrono::steady_clock::time_point now);

// Whether a full-screen program that is still starting up holds back resizes (the session's
// full-screen scanner decides).
bool tui_hold_resize(const sessions::LiveSession& s);

// Removes the key's viewport, if any.
void viewport_release(sessions::LiveSession& s, const sessions::ViewerKey& key);

// When viewers depart: removes their viewports (callers may have done so already) and focus
// reports and, when the
// grid owner is among them, hands the grid to the remaining viewport claimed last (on equal times
// the greater key: Remote before Desktop, then the greater id). Without a successor nobody owns the
// grid and it stays; with the creation grid held the successor owns it without its size applied;
// while a starting full-screen program holds resizes the size waits in `applied_grid`. Otherwise
// the console is resized to the successor's size and the recorded grid change comes back.
std::optional<wire::GridEpoch> reassign_grid_owner(sessions::LiveSession& s,
                                                   const std::vector<sessions::ViewerKey>& departed,
                                                   std::chrono::steady_clock::time_point now);

// Whether the later of the two instants that are set lies at most `limit_ms` whole milliseconds
// before now; false when neither is set or the later one lies after now.
bool latest_within_ms(const std::optional<std::chrono::steady_clock::time_point>& a,
                      const std::optional<std::chrono::steady_clock::time_point>& b,
                      std::chrono::steady_clock::time_point now, std::uint64_t limit_ms);

// The user's own typing (or resizing, in a TUI) is recent: within 2500 ms. In canonical mode only
// typing while the session was active counts.
bool live_session_recent_input(const sessions::LiveSession& s, state::TuiMode mode,
                               std::chrono::steady_clock::time_point now);

// Whether the session's output counts as held by a program: typed input that no echo answered
// within 500 ms opens a 30 s window, which spontaneous output keeps open. `saw_output` is true for
// a chunk of output, false for a tick of the activity sweep.
bool session_activity_from_output(sessions::LiveSession& s, std::chrono::steady_clock::time_point now,
                                  bool saw_output, bool spontaneous);

}  // namespace pellora::stream
