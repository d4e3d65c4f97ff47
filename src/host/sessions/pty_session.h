#pragma once
// The console part of a live session: the record kept in the desktop state for every running
// session, its grid with the history of grid epochs, resizing with clamping, and the handles a
// keeper session is taken apart into.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/sessions/keeper_client.h"
#include "host/sessions/pty_interfaces.h"
#include "host/sessions/session_command.h"
#include "host/sessions/session_input.h"
#include "host/stream/session_stream.h"
#include "wire/control.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

struct HostedSession;

// The saved record of a session as the workspace keeps it; only what this layer needs for now.
struct TerminalSession {
  std::string id;
  std::string project_id;
  std::optional<std::string> title;
};

struct LiveSession {
  stream::TuiScanner tui;
  InputQueue input;
  TerminalSession record;
  std::vector<GridEpoch> grid_epochs;
  std::string retained_output;
  std::string stream_id;  // a random version-4 UUID
  stream::SessionStreamState stream;
  std::optional<std::uint32_t> pid;
  std::optional<std::chrono::steady_clock::time_point> last_resize;
  std::unique_ptr<ConsoleMaster> master;
  std::unique_ptr<ConsoleKiller> killer;
  std::uint64_t end_offset = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool keeper_reports_grid = false;
};

LiveSession pty_session_new(TerminalSession record, std::unique_ptr<ConsoleMaster> master,
                            InputQueue input, std::unique_ptr<ConsoleKiller> killer,
                            std::uint16_t cols, std::uint16_t rows,
                            std::optional<std::uint32_t> pid);

// Clamps (cols: below 3 gives 2, at most 1600; rows: 0 gives 1, at most 500), resizes the console
// when the grid changes, and records the epoch unless the keeper reports grids itself.
std::optional<GridEpoch> pty_session_resize(LiveSession& session, std::uint16_t cols,
                                            std::uint16_t rows);

// A grid change at the current end of output: sets the cached grid and records the epoch.
std::optional<GridEpoch> pty_session_note_grid(LiveSession& session, std::uint16_t cols,
                                               std::uint16_t rows);

// The same under the "desktop state" lock; nothing for an unknown session.
void pty_session_note_grid_locked(host::HostCore& core, const std::string& id, std::uint16_t cols,
                                  std::uint16_t rows);

// A grid the keeper reported: recorded at the current end of output (the cached grid stays), then
// broadcast with no lock held.
void pty_session_record_grid(host::HostCore& core, const std::string& id, std::uint16_t cols,
                             std::uint16_t rows);

// A lowercase hyphenated random version-4 UUID.
std::string random_uuid_v4();

// What a live session keeps of its console, and what its reader and waiter take.
struct SessionPtyHandles {
  std::unique_ptr<ConsoleMaster> master;
  std::unique_ptr<ConsoleKiller> killer;
  std::unique_ptr<ConsoleReader> reader;
  std::unique_ptr<ConsoleWriter> writer;
  ExitSource exit;
  std::optional<std::uint32_t> pid;
  std::shared_ptr<GridCallbackSlot> grid_slot;
};

// Takes a hosted session apart: its reader (once) and a writer from its master, with the exit
// channel, the process id and the grid slot. On a failure everything given is released, the master
// included (which closes the keeper session).
Expected<SessionPtyHandles> pty_session_handles_from_pair(HostedSession session,
                                                          std::shared_ptr<KeeperClient> client);

}  // namespace pellora::sessions
