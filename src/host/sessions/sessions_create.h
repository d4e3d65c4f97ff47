#pragma once
// The console-opening half of a session's creation, with the exit wait and the grid broadcast hook
// that the desktop operations build on: a keeper session when the keeper link can be had, else (or
// when the keeper refuses) a console the host opens itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/model/pty_interfaces.h"
#include "host/model/pty_session.h"
#include "host/model/session_command.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// What the session's reader and waiter take once its live record is in the desktop state.
struct CreatedSession {
  std::unique_ptr<ConsoleReader> reader;
  ExitSource exit;
  // Keepers of protocol 4 or later; the session's output road installs its hook.
  std::shared_ptr<GridCallbackSlot> grid_slot;
  std::optional<std::uint32_t> pid;
  bool hosted = false;
};

// Opens the session's console (keeper first, then locally; a failed keeper spawn logs "host could
// not open id={} ({}); opening it here" under "pty"), starts its writer and puts its LiveSession into
// the desktop state under the record's id.
Expected<CreatedSession> sessions_create(host::HostCore& core, state::TerminalSession record,
                                         const SessionCommand& command, std::uint16_t cols,
                                         std::uint16_t rows, const std::string& meta);

// How a session ended: its code and, when the keeper reported the end of a keeper session, the output
// bytes the link had routed to the session before it.
struct SessionEnd {
  std::uint32_t code = 0;
  std::optional<std::uint64_t> output_before;
};

// Waits for a session's end; nothing when the wait fails or, for a keeper session whose channel
// closed, while the host is handing off (a closed channel gives 1 otherwise).
std::optional<SessionEnd> session_end_take(ExitSource& source);
// The same, the code alone.
std::optional<std::uint32_t> hosted_event_take(ExitSource& source);

// Announces a recorded grid change through the core's broadcast hook.
void broadcast_session_grid(host::HostCore& core, const std::string& id, GridEpoch epoch);

}  // namespace pellora::sessions
