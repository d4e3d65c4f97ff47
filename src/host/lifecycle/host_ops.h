#pragma once
// The desktop operations about the host itself: showing its windows, start at boot, refreshing or
// stopping the host, and the answers for what this platform does not offer. They reach the app's
// link and the host's life, so they are put in the operation table when the host is assembled.

#include <cstddef>
#include <string>

namespace pellora::host {
struct HostCore;
}

namespace pellora::state {

// The running sessions the host runs itself, not in the terminal keeper (the status report's
// local count).
std::size_t count_live_sessions(host::HostCore& core);

// The lines of the start-at-boot drawbacks, as boot_status reports them and `boot enable` prints
// them.
extern const char* const kBootDrawbacks;

// Puts the host operations' handlers in the desktop operation table (process-wide).
void host_ops_install();

}  // namespace pellora::state
