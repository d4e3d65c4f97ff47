#pragma once
// The host's side of session continuity across hosts. At start it takes every session the keeper
// kept back into the workspace, in tab order, with its project, selection, look-here mark and
// recent screen (the replay fed through the normal output road with notices and query answers
// muted). While it runs, the thread "pty-meta" keeps the keeper's copy of each session's meta text
// current, so that the next host (after a crash or an update) can do the same.
//
// Locks: each step takes "desktop state" only for its own changes, never across an attach wait or
// the replay feed; "pty client" and "desktop state" are never held together.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/consoles/hosted_meta.h"
#include "host/model/session_command.h"
#include "wire/control.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::sessions {

class KeeperClient;

inline constexpr auto kMetaSyncPeriod = std::chrono::seconds(2);

// One kept session to resume: what the keeper said of it, and its meta. A meta that could not be
// read is replaced by a stand-in (title "Terminal", the folder the process is in, the default
// shell, created now, no tab place) and `unreadable` holds the reason.
struct ResumeEntry {
  wire::SessionInfo info;
  HostedMeta meta;
  std::optional<std::string> unreadable;
};

// What a stand-in record needs from the host: the default shell id, the time as RFC 3339 text,
// and the folder of a process (none when it cannot be read).
struct StandInFacts {
  std::string shell_id;
  std::string now_text;
  std::function<std::optional<std::string>(std::uint32_t pid)> process_cwd;
  std::string home;
};

// The entry for one kept session: its meta read, else a stand-in for it.
ResumeEntry resume_entry_for(const wire::SessionInfo& info, const StandInFacts& facts);

// Sorts the entries: tab_index ascending, those without one after all others; ties by the session
// record's createdAt, bytewise ascending. Stable.
void resume_entries_order(std::vector<ResumeEntry>& entries);

// The folder a process is in (/proc/<pid>/cwd); none when it cannot be read.
std::optional<std::string> process_cwd(std::uint32_t pid);

// Feeds a replay through the session's output road as live output would go (its grid noted for
// every run of the grid epochs, whole UTF-8 only, the stream filter, the pump), then notes the
// grid `cols` x `rows` once more. The caller sets and clears the replay marks.
void replay_feed(host::HostCore& core, const std::string& id, const std::vector<std::uint8_t>& replay,
                 const std::vector<wire::GridEpoch>& grids, std::uint16_t cols, std::uint16_t rows);

// "{cols}x{rows}@{offset}" for each epoch, joined by single spaces.
std::string grid_epochs_text(const std::vector<wire::GridEpoch>& grids);

// Resumes one entry. On success, the project id and the time text (interactedAt, else createdAt)
// that orders the start-up windows; none when the keeper did not replay it (logged under "pty"
// "could not restore id={}: {}").
std::optional<std::pair<std::string, std::string>> resume_session(
    const std::shared_ptr<host::HostCore>& core, const std::shared_ptr<KeeperClient>& client,
    const ResumeEntry& entry);

// The start-up project ids: the window order list sorted by time text descending (bytewise), each
// project id kept at its first occurrence.
std::vector<std::string> startup_project_order(std::vector<std::pair<std::string, std::string>> order);

// The whole resume after the keeper link: the kept sessions of `client` (none without one) back
// into the workspace, the resume batch, the start-up project opened or pinned, the meta sync
// started, and a broadcast when any session came back. The ids restored, in order.
std::vector<std::string> resume_kept_sessions(const std::shared_ptr<host::HostCore>& core,
                                              const std::shared_ptr<KeeperClient>& client);

// Every session in project and tab order whose project is known, with its meta text: its record,
// its project, its look-here mark and its place (position in this order from 0, and whether it is
// its project's selected session) ("desktop state" held).
std::vector<std::pair<std::string, std::string>> session_ids_for_keeper(const host::DesktopState& ds);

// Sends the keeper every meta that changed since it was last sent.
void hosted_sync_meta(host::HostCore& core, KeeperClient& client);

// Starts "pty-meta": every 2 s, while the core exists and is not leaving, syncs the metas through
// the live keeper client.
void pty_meta_thread_start(std::weak_ptr<host::HostCore> core,
                           std::chrono::milliseconds period = kMetaSyncPeriod);

// Starts "waiter-{id}": waits for the session's exit, lets its last output land, then hands the
// code to the core's handle_session_exit. Nothing when the wait reports none (a hand-over).
void hosted_waiter_thread_start(const std::shared_ptr<host::HostCore>& core, const std::string& id,
                                ExitSource exit);

}  // namespace pellora::sessions
