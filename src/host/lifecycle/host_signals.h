#pragma once
// The background host's signals. SIGTERM and SIGHUP (the end of the user's session, a service stop,
// a closed terminal) are blocked in every thread, because they are blocked before the first thread
// exists, and taken by one watcher thread that asks the host to end and waits up to 5 s for its
// shutdown. SIGPIPE is ignored: a closed peer is an error of the write, not the end of the process.

#include <chrono>
#include <functional>

namespace pellora::state {

inline constexpr auto kSignalShutdownWait = std::chrono::seconds(5);

// Blocks SIGTERM and SIGHUP in the calling thread and ignores SIGPIPE. Call before any thread exists
// so that every later thread inherits the mask.
void host_signals_prepare();

// Starts the thread "signals", which waits for SIGTERM or SIGHUP and then calls `on_end` (by default
// host_signal_wait with 5 s), once per signal received. Logs "{signal name} received; ending the
// host" under "host".
void host_signals_watch(std::function<void()> on_end = nullptr);

}  // namespace pellora::state
