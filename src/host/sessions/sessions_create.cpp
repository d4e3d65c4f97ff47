/*
 * Opens a session's console, records the live session and later waits for its end. Creation tries
 * the keeper link first and falls back to a local console; both ways fill the same handles, so the
 * steps after them do not differ. The writer, master and killer go into the live session, while
 * the reader, exit source and grid slot return to the caller. That exit source is what the wait
 * functions take.
 */
#include "host/sessions/sessions_create.h"

#include <mutex>

#include <fmt/format.h>

#include "host/consoles/handoff_console.h"
#include "host/consoles/hosted_session.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/consoles/local_console.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "keeper/host_files.h"

namespace pellora::sessions {

namespace {

Expected<SessionPtyHandles> open_locally(const SessionCommand& command, std::uint16_t cols,
                                         std::uint16_t rows) {
  if (auto error = keeper::conpty_load_error()) return unexpected(*error);
  // Consoles take rows before cols, the reverse of this function's parameters. Both are 16-bit
  // integers, so a swap would compile: a 120 x 30 grid is passed as 30, 120.
  auto console = local_console_open(command, rows, cols);
  if (!console) return unexpected(console.error());
  SessionPtyHandles handles;
  // Reader and writer are taken while `console` still owns the master, which moves into the
  // handles only once both have succeeded.
  auto reader = console->master->take_reader();
  if (!reader) return unexpected(reader.error());
  auto writer = console->master->writer();
  if (!writer) return unexpected(writer.error());
  handles.reader = std::move(*reader);
  handles.writer = std::move(*writer);
  handles.exit = LocalExit{console->process};
  handles.pid = console->pid;
  handles.master = std::move(console->master);
  handles.killer = std::move(console->killer);
  return handles;
}

}  // namespace

Expected<CreatedSession> sessions_create(host::HostCore& core, state::TerminalSession record,
                                         const SessionCommand& command, std::uint16_t cols,
                                         std::uint16_t rows, const std::string& meta) {
  // Copied because `record` is moved into the live session before the id is used as the map key.
  const std::string id = record.id;
  std::optional<SessionPtyHandles> handles;
  bool hosted = false;
  if (auto client = keeper_link_get(core)) {
    auto spawned = pty_client_spawn(client, id, command, rows, cols, meta);
    Expected<SessionPtyHandles> taken = spawned
        ? pty_session_handles_from_pair(std::move(*spawned), client)
        : Expected<SessionPtyHandles>(unexpected(spawned.error()));
    // A refused spawn and a failure to turn the spawned pair into handles both end here, and both
    // leave `handles` empty for the local attempt.
    if (taken) {
      handles = std::move(*taken);
      hosted = true;
    } else {
      state::debug_log_echo(
          "pty", fmt::format("host could not open id={} ({}); opening it here", id, taken.error()));
    }
  }
  if (!handles) {
    auto local = open_locally(command, cols, rows);
    if (!local) return unexpected(local.error());
    handles = std::move(*local);
  }

  InputQueue input = spawn_pty_writer(id, std::move(handles->writer));
  LiveSession live = pty_session_new(std::move(record), std::move(handles->master), std::move(input),
                                     std::move(handles->killer), cols, rows, handles->pid);
  {
    // The lock covers the insertion alone; opening the console and starting the writer happen
    // before it. An entry already under this id would be replaced.
    std::lock_guard lock(core.desktop_state_lock);
    core.desktop_state.sessions.insert_or_assign(id, std::move(live));
  }
  CreatedSession created;
  created.reader = std::move(handles->reader);
  created.exit = std::move(handles->exit);
  created.grid_slot = std::move(handles->grid_slot);
  created.pid = handles->pid;
  created.hosted = hosted;
  return created;
}

std::optional<SessionEnd> session_end_take(ExitSource& source) {
  auto code_only = [](std::optional<std::uint32_t> code) {
    return code ? std::optional<SessionEnd>(SessionEnd{*code, std::nullopt}) : std::nullopt;
  };
  if (auto* hosted = std::get_if<HostedExit>(&source)) {
    // A reported end wins even during a handoff. Without one the closed channel means either a
    // handoff, which gives no end, or a lost link, which counts as code 1.
    if (auto end = hosted->exit.recv()) return SessionEnd{end->code, end->output_bytes};
    if (hosted->client && hosted->client->handing_off()) return std::nullopt;
    return SessionEnd{1u, std::nullopt};
  }
  if (auto* local = std::get_if<LocalExit>(&source)) return code_only(local->process.wait_exit());
  if (auto* handed = std::get_if<HandoffExit>(&source)) return code_only(handoff_exit_wait(*handed));
  return std::nullopt;
}

std::optional<std::uint32_t> hosted_event_take(ExitSource& source) {
  auto end = session_end_take(source);
  return end ? std::optional<std::uint32_t>(end->code) : std::nullopt;
}

void broadcast_session_grid(host::HostCore& core, const std::string& id, GridEpoch epoch) {
  core.road.broadcast_session_grid(core, id, epoch);
}

}  // namespace pellora::sessions
