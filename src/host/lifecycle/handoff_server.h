#pragma once
// The handoff socket's server: programs started through `pellora --terminal-exec` hand their
// console here, and each becomes a session (adopt_console_session). One thread, "pellora-handoff",
// claims the socket (waiting while a leaving host still holds it), accepts, and reads every
// connection's message as it comes, so a peer that says nothing holds no thread. Only the peers of
// this user and this login session are heard; a console that passes the checks is adopted on the
// blocking pool.

#include <chrono>
#include <memory>
#include <string>

namespace pellora::host {
struct HostCore;
}

namespace pellora::state {

// How long a connection has for its handoff message; then it is closed.
inline constexpr auto kHandoffMessageWait = std::chrono::seconds(10);

// Sets the process's core cell (once; a second call does nothing) and starts the server thread.
void handoff_thread_spawn(const std::shared_ptr<host::HostCore>& core);

// The probe role: claims the socket once on the calling thread, says so on standard error and then
// serves for the rest of the process's life, refusing every handoff ("handoff server not started").
// A failed claim is reported and parks too.
[[noreturn]] void handoff_probe_main();

}  // namespace pellora::state
