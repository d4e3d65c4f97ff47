/*
 * Turns a console handed over from outside into a live session of the host. The project and shell
 * profile are chosen under the desktop state lock, which is then released while the terminal is
 * opened through the keeper or, failing that, by the host itself. Both routes yield the same kind
 * of handles, from which the live session is built and put into the shared state under a second
 * hold of the lock. Only after that do its output and exit waiting start, and only then are
 * windows and devices told. An error before the insertion returns without any session having been
 * added.
 */
#include "host/desktop/console_adoption.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/paths.h"
#include "host/consoles/hosted_meta.h"
#include "host/consoles/hosted_session.h"
#include "host/core/host_core.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/model/session_input.h"
#include "host/remote/remote_clients.h"
#include "host/road/output_pump.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/sessions/session_ops.h"
#include "host/sessions/sessions_create.h"

namespace pellora::sessions {

namespace fs = std::filesystem;
using host::NamedGuard;

bool is_system_folder(const std::string& path) {
  if (state::path_is_under_key("/", path, false)) return true;
  for (const char* top : {"/usr", "/bin", "/sbin", "/proc", "/sys", "/dev", "/run"}) {
    if (state::path_is_under_key(top, path, true)) return true;
  }
  // /lib, /lib64, /libx32 and the like.
  const fs::path p(path);
  // For an absolute path the first component is "/" and the second the top folder: /lib64/x gives
  // "/", "lib64", "x". Searching backwards from position 0 tests only for a prefix, so "lib64"
  // matches and "mylib" does not. A relative path fails on the first component.
  auto it = p.begin();
  if (it == p.end() || *it != "/") return false;
  if (++it == p.end()) return false;
  return it->string().rfind("lib", 0) == 0;
}

Expected<state::TerminalSession> adopt_console_session(host::HostCore& core, AdoptedConsole console,
                                                       HandoffResize apply) {
  // Read up front because step 5 moves the console away, while the log of step 8 still needs the
  // answer.
  const bool from_client = console.cwd.has_value();
  // 1, 2: the project and the shell profile, under the lock.
  state::Project project;
  ShellProfile profile;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    // Starts as an error only because a value is needed at this point; each branch below assigns
    // it.
    Expected<state::Project> chosen = unexpected(std::string());
    if (console.cwd) {
      // The order matters: an existing project that owns the folder wins even for a system folder,
      // and a new transient project is made only when neither earlier case applies.
      if (auto owner = project_for_folder(ds, *console.cwd)) {
        chosen = std::move(*owner);
      } else if (is_system_folder(*console.cwd)) {
        chosen = home_transient_project(ds);
      } else {
        chosen = transient_project_create(ds, *console.cwd);
      }
    } else {
      chosen = default_session_project(ds);
    }
    if (!chosen) return unexpected(chosen.error());
    project = std::move(*chosen);
    auto resolved = resolve_shell_profile(ds, std::nullopt);
    if (!resolved) return unexpected(resolved.error());
    profile = std::move(*resolved);
  }

  // 3. The record.
  const std::int64_t now_ms = core.clock ? core.clock() : state::debug_now_unix_ms();
  // Without a folder of its own the console is recorded in the project's folder.
  state::TerminalSession record =
      session_record_new(project, profile, console.cwd.value_or(project.path), now_ms);
  record.title = console.title;
  record.title_renamed = false;
  const std::string id = record.id;

  // 4. The keeper, when it speaks protocol 2 or later.
  std::optional<SessionPtyHandles> handles;
  bool hosted = false;
  if (auto client = keeper_link_get(core); client && client->link().protocol >= 2) {
    // The console is passed without being moved, since step 5 needs it if the keeper refuses.
    auto adopted = pty_client_adopt_console(client, id, console, kAdoptedRows, kAdoptedCols,
                                            hosted_meta_encode(record, project, false, TabPlace{}));
    // Folds both failures, the adoption and the making of handles, into one result, so they share
    // the same fallback.
    Expected<SessionPtyHandles> taken =
        adopted ? pty_session_handles_from_pair(std::move(*adopted), client)
                : Expected<SessionPtyHandles>(unexpected(adopted.error()));
    if (taken) {
      handles = std::move(*taken);
      hosted = true;
      // The keeper has the console now, so the host lets go of its own hold on it. On failure
      // these members stay untouched for step 5.
      console.master.reset();
      console.pidfd.reset();
      console.conversation.reset();
    } else {
      state::debug_log_echo("pty", fmt::format("host could not adopt console id={} ({}); keeping it here",
                                               id, taken.error()));
    }
  }

  // 5. The host keeps it.
  if (!handles) {
    // From here the console is moved from. This is the last route, so its failure ends the
    // adoption, and it is the only one that uses the resize hook.
    auto kept = handoff_console_open(std::move(console), ConsoleSize{kAdoptedRows, kAdoptedCols, 0, 0},
                                     std::move(apply));
    if (!kept) return unexpected(kept.error());
    handles = std::move(*kept);
  }

  // 6. The live session.
  {
    // The writer and the session are made before the lock is taken, which keeps the locked part to
    // the insertion. The session must be in the map before step 7, whose calls are given only its
    // id.
    InputQueue input = spawn_pty_writer(id, std::move(handles->writer));
    LiveSession live = pty_session_new(record, std::move(handles->master), std::move(input),
                                       std::move(handles->killer), kAdoptedCols, kAdoptedRows,
                                       handles->pid);
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    live.keeper_hosted = hosted;
    live.shell_pid = handles->pid;
    ds.sessions.insert_or_assign(id, std::move(live));
    // Any earlier occurrence is removed before the append, so the id stands in the order once, at
    // the end.
    ds.session_order.erase(std::remove(ds.session_order.begin(), ds.session_order.end(), id),
                           ds.session_order.end());
    ds.session_order.push_back(id);
  }

  // 7. Its threads.
  auto started = stream::session_output_start(core.shared_from_this(), id, std::move(handles->reader),
                                              handles->grid_slot);
  // A failed output start is logged but does not undo the adoption; the exit is still waited for.
  if (!started) state::debug_log_echo("session", fmt::format("output of {}: {}", id, started.error()));
  session_waiter_start(core, id, std::move(handles->exit));

  // 8.
  if (state::sync_debug_enabled()) {
    state::debug_log("session", fmt::format("created handoff id={} project={} path={} title={} cwd={} "
                                            "from_client={}",
                                            id, project.id, project.path, record.title, record.cwd,
                                            from_client));
  }
  // 9, 10: windows and devices.
  core.road.broadcast_desktop_state(core);
  // With the hooks of broadcasts_install, the state broadcast above has already sent each device a
  // snapshot, so SessionHanded names a session that was announced before it.
  const auto devices = remote::remote_clients_authenticated(core);
  for (const auto& client : devices) {
    remote::send_to_remote_client(core, client, remote::SessionHanded{id, project.id});
  }
  if (state::sync_debug_enabled()) {
    state::debug_log("handoff", fmt::format("broadcast session={} clients={}", id, devices.size()));
  }
  // 11.
  show_session_in_window(core, "console", true, project.id, id);
  state::debug_log_echo("handoff", "hosted a console handoff session");
  return record;
}

}  // namespace pellora::sessions
