#pragma once
// A session's tab: renaming it, putting a project's tabs in a new order, and the programs running
// under its shell. Each takes "desktop state" only for the model and broadcasts after it.

#include <string>
#include <vector>

#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// Trims the title and checks it as a tab name; sets it with `titleRenamed`. Broadcasts even when
// nothing changed. "Terminal not found." for an id that is not live.
Expected<state::TerminalSession> sessions_rename(host::HostCore& core, const std::string& session_id,
                                                 const std::string& title);

// The project's sessions (running and exited) take the given order within the slots they hold in
// the session order. "Tab order does not match the project's sessions." unless the list holds each
// of them exactly once.
Status<> sessions_reorder(host::HostCore& core, const std::string& project_id,
                          const std::vector<std::string>& session_ids);

// The names of the programs under a running session's shell, breadth first; empty for a missing,
// exited or pid-less session. The process table is read with the lock released.
std::vector<std::string> sessions_running_programs(host::HostCore& core,
                                                   const std::string& session_id);

}  // namespace pellora::sessions
