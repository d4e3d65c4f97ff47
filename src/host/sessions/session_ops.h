#pragma once
// The life of a session as the desktop operations see it: creation in a project or at a folder
// (shell in the keeper, else in a console the host opens itself), the exit of its process and its
// close, and the thin desktop entries for typing, resizing, attaching and detaching.
//
// Every desktop entry takes the host core, the label of the calling window and the operation's
// plain arguments, and returns the reply value (JSON null for "nothing") or the error sentence the
// reply carries. Locks: each function takes "desktop state" itself, only for its model changes;
// broadcasts, output sends and window operations run after it is released. Functions marked
// "held" expect the caller to hold "desktop state" and take no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/model/session_command.h"
#include "host/shells/shell_detect.h"
#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::sessions {

// ---- sizes ----

// A creator's size request: (cols, rows), or none for the default grid.
using SizeRequest = std::optional<std::pair<std::uint16_t, std::uint16_t>>;

// The grid a new session starts with: a given size has its columns raised to at least 2 and capped
// at 1600, its rows 0 made 1 and capped at 500, and `given` set; none gives 120 x 30.
struct SessionGrid {
  std::uint16_t cols = 120;
  std::uint16_t rows = 30;
  bool given = false;
  bool operator==(const SessionGrid&) const = default;
};
SessionGrid session_grid_for(const SizeRequest& size);

// ---- what other parts of the host fill in ----

// What a retired transient project leaves to its window: the window that showed it, and the project
// that window should show next.
struct RetiredProject {
  bool retired = false;
  std::optional<std::string> label;
  std::optional<std::string> next_project;
};

// The steps of a session's life that belong to the project and window code, and a test hook.
// Process-wide; the host assembly (host_assembly.h) fills in the real ones at start. Until then: a
// folder gets only a project that already holds it (project_for_folder; else "No project holds the
// folder {}."), nothing is retired, the window steps and the notice recall do nothing.
struct SessionOpsSeams {
  // The project for a resolved folder ("held").
  std::function<Expected<state::Project>(host::DesktopState&, const std::string& folder)>
      transient_project_for_folder;
  // Retires a transient project that no live session names any more ("held").
  std::function<RetiredProject(host::DesktopState&, const std::string& project_id)>
      retire_transient_project;
  // Gives the project an unfocused window where it needs one.
  std::function<Status<>(host::HostCore&, const std::string& project_id)>
      ensure_project_window_quiet;
  // Asks the desktop side to surface a session (reason, raise, project id, session id).
  std::function<void(host::HostCore&, const std::string& reason, bool raise,
                     const std::string& project_id, const std::string& session_id)>
      show_session_in_window;
  // Window operations of the desktop app, for a window it has: destroy it; set its title and, with
  // focus, unminimize, show, focus and mark it focused.
  std::function<void(host::HostCore&, const std::string& label)> destroy_window;
  std::function<void(host::HostCore&, const std::string& label, const std::string& title,
                     bool focus)>
      present_window;
  // Withdraws a session's outstanding notices.
  std::function<void(host::HostCore&, const std::string& session_id)> notices_recall_session;
  // Runs on a host-owned session's waiter right before it waits, with the session id and the
  // child's pidfd (tests reap the child here to make the wait fail).
  std::function<void(const std::string& session_id, int pidfd)> before_host_wait;
};
SessionOpsSeams& session_ops_seams();
// Puts the defaults back.
void session_ops_seams_reset();

// How long a host-owned session's process group has after SIGHUP before SIGKILL.
inline constexpr std::chrono::milliseconds kHostKillGrace{2000};

// ---- creation ----

// The shell for a session ("held"): the given id, else the settings' default shell; an unknown id
// falls back to the first detected shell. "No supported shell was found." without one; a launcher
// whose shell is not detected gives "The shell {} runs in is not available on this computer.".
Expected<ShellProfile> resolve_shell_profile(host::DesktopState& state,
                                             const std::optional<std::string>& shell_id);

// The project that owns a folder ("held"): saved projects (their folder or one inside it) before
// transient ones (exactly their folder), deeper saved folders first, the later one on a tie.
std::optional<state::Project> project_for_folder(const host::DesktopState& state,
                                                 const std::string& path);

// Passes while a session of the project runs; otherwise a project whose folder is missing
// broadcasts the state and fails with "This project's folder no longer exists. Create it again to
// open a terminal.".
Status<> project_folder_check(host::HostCore& core, const state::Project& project);

// The record of a new running session of the profile in the project and folder, created at the
// Unix time `now_ms`; its id is a new random version-4 UUID from the system's source.
state::TerminalSession session_record_new(const state::Project& project, const ShellProfile& profile,
                                          const std::string& cwd, std::int64_t now_ms);

// The common body: opens the console (keeper, else host-owned: a failed keeper spawn logs "host could
// not open id={} ({}); opening it here" under "pty"), registers the live session at the end of the
// session order, starts its output road and its waiter, gives the project a window and broadcasts.
Expected<state::TerminalSession> sessions_create(host::HostCore& core, const state::Project& project,
                                                 const ShellProfile& profile, const std::string& cwd,
                                                 const SizeRequest& size);

// In an existing project (saved or transient): "Project not found." for an unknown id.
Expected<state::TerminalSession> sessions_create_in_project(host::HostCore& core,
                                                            const std::string& project_id,
                                                            const std::optional<std::string>& shell_id,
                                                            const SizeRequest& size);

// At a folder ("~" expanded, resolved): in the project the folder belongs to, else its transient
// project.
Expected<state::TerminalSession> sessions_open_at_path(host::HostCore& core, const std::string& path,
                                                       const std::optional<std::string>& shell_id,
                                                       const SizeRequest& size);

// The session's working folder; none for an id without a live session.
std::optional<std::string> session_folder_of(host::HostCore& core, const std::string& session_id);

// ---- exit and close ----

// The bytes appended to the retained text of a session that ended with a non-zero code: the
// alternate-screen leave when the host had entered it, then CR LF, red, "Terminal exited with status
// {code}", reset, CR LF.
std::string exit_note_text(std::uint32_t code, bool host_alt_screen);

// Lets the last output of an ended session reach the retained text before its exit is handled. With
// `output_before` (the output bytes the keeper link routed to the session before its end): waits
// until the session's road has finished with that many, or has ended (at most 10 s, should the road
// be wedged). Otherwise waits until the end offset has stayed put for a moment (at most 500 ms).
void session_output_settle(host::HostCore& core, const std::string& session_id,
                           std::optional<std::uint64_t> output_before = std::nullopt);

// Starts the thread "waiter-{id}" that waits for the session's end and runs handle_session_exit.
// Keeper sessions wait on the route's exit channel (a lost link gives 1, nothing while handing
// off); host-owned ones with waitid on the child's pidfd: status, or 128 + signal; a failed wait
// logs "pty: wait for session {} failed: {}" and gives 1.
void session_waiter_start(host::HostCore& core, const std::string& session_id, ExitSource exit);

// The session's process ended with `code`: 0 removes the session, any other code marks it
// "exited" and appends the exit note at the old end offset, sending it to the session's windows
// and devices. Reports for ids that are not live change nothing.
void handle_session_exit(host::HostCore& core, const std::string& session_id, std::uint32_t code);

// Marks the session "exited" with the code, idles its activity, clears its taskbar and
// `notice_pending` ("held"). False for an unknown id.
bool mark_session_exited(host::DesktopState& state, const std::string& session_id,
                         std::uint32_t code);

// Removes the session from the map and the session order, ending its process when `kill` is set
// (a host-owned one that has not ended yet: SIGHUP to its group, SIGKILL after kHostKillGrace, then
// its console closes)
// ("held"). The removed session's project id; none for an unknown id.
std::optional<std::string> close_session_state(host::DesktopState& state,
                                               const std::string& session_id, bool kill);

// Closes a session: removes and kills it, retires its transient project, withdraws its notices,
// broadcasts. An id that is not live does nothing.
void sessions_close(host::HostCore& core, const std::string& session_id);

// After a session left a project: retires the project when it is transient and unused; its window
// is then rebound to the next project (origin Host, attached set emptied, displaced window
// destroyed) or destroyed when there is none.
void cleanup_session_window(host::HostCore& core, const std::string& project_id, bool focus);

// A copy of the project (saved, then transient), or "Project not found.". Takes "desktop state".
Expected<state::Project> project_find_locked(host::HostCore& core, const std::string& project_id);

// ---- attach, detach, viewport release ----

// The window's attach: with claim takes the grid, reads the session's output from its first view
// (incrementally from `from_offset` when `from_stream` names its stream), adds the session to the
// window's attached set. The attach record {endOffset, segments [{cols, data, rows}], startOffset
// (incremental reads only), streamId}. Errors: "Terminal window is no longer registered with the
// host.", "Terminal session not found.", "Terminal session moved to another project window.".
Expected<nlohmann::json> desktop_session_attach(host::HostCore& core, const std::string& label,
                                                const std::string& session_id, std::uint16_t cols,
                                                std::uint16_t rows, bool claim,
                                                std::optional<std::uint64_t> from_offset,
                                                const std::optional<std::string>& from_stream);
// The user turned to the session: takes its `notice_pending`, stamps the interaction, and lets the
// notices recall what is outstanding. Nothing for an unknown id.
void notices_session_viewed(host::HostCore& core, const std::string& session_id);
// Removes the session from the window's attached set, then releases the window's viewport.
void desktop_session_detach(host::HostCore& core, const std::string& label,
                            const std::string& session_id);
// Releases the window's viewport of the session; the attached set stays.
void desktop_release_viewport(host::HostCore& core, const std::string& label,
                              const std::string& session_id);

// ---- the desktop operations' entries ----

// `create_session`: the new session's record as JSON.
Expected<nlohmann::json> create_session(host::HostCore& core, const std::string& label,
                                        const std::string& project_id,
                                        const std::optional<std::string>& shell_id,
                                        std::uint16_t cols, std::uint16_t rows);
// `open_terminal_at_path`: a path naming a file opens its folder; then the session is surfaced
// with the reason "path-menu". The new session's record as JSON.
Expected<nlohmann::json> open_terminal_at_path(host::HostCore& core, const std::string& label,
                                               const std::string& path, std::uint16_t cols,
                                               std::uint16_t rows);
// `close_session`: null, also for an id that is not live.
Expected<nlohmann::json> close_session(host::HostCore& core, const std::string& label,
                                       const std::string& session_id);
// `write_session`: pasted text is prepared first; cols and rows are a grid hint only when both are
// given. Null, always.
Expected<nlohmann::json> write_session(host::HostCore& core, const std::string& label,
                                       const std::string& session_id, const std::string& data,
                                       std::optional<std::uint16_t> cols,
                                       std::optional<std::uint16_t> rows, std::optional<bool> paste);
// `resize_session`: null.
Expected<nlohmann::json> resize_session(host::HostCore& core, const std::string& label,
                                        const std::string& session_id, std::uint16_t cols,
                                        std::uint16_t rows, bool claim);
// `attach_session`: the attach record.
Expected<nlohmann::json> attach_session(host::HostCore& core, const std::string& label,
                                        const std::string& session_id, std::uint16_t cols,
                                        std::uint16_t rows, bool claim,
                                        std::optional<std::uint64_t> from_offset,
                                        const std::optional<std::string>& from_stream);
// `detach_session`, `release_session_viewport`: null.
Expected<nlohmann::json> detach_session(host::HostCore& core, const std::string& label,
                                        const std::string& session_id);
Expected<nlohmann::json> release_session_viewport(host::HostCore& core, const std::string& label,
                                                  const std::string& session_id);
// `session_folder`: the session's cwd, or "Terminal not found.".
Expected<nlohmann::json> session_folder(host::HostCore& core, const std::string& label,
                                        const std::string& session_id);

}  // namespace pellora::sessions
