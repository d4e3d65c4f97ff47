#pragma once
// The background host's end signal: two process-wide flags, each guarded by its own lock and
// condition. "End requested" tells the host's main thread to run its shutdown; "shutdown
// finished" is set by that thread when the shutdown is done. Neither flag is ever cleared.

#include <chrono>

namespace pellora::platform {

// Sets "end requested" and wakes every waiter.
void host_signal_raise();

// Returns once "end requested" is set (at once when it already is).
void host_wait_until_done();

// Sets "end requested", then waits at most `timeout` for "shutdown finished"; returns at once
// when the shutdown has already finished.
void host_signal_wait(std::chrono::nanoseconds timeout);

// Sets "shutdown finished" and wakes every waiter; called by the host's main thread after its
// shutdown has run.
void host_signal_shutdown_finished();

// Whether "end requested" is set, without waiting.
bool host_end_requested();

}  // namespace pellora::platform
