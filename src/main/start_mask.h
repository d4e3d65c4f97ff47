#pragma once
// The signal mask a program starts its main thread with. Libraries linked for the desktop app start
// threads of their own while they load (WebKit's allocator starts its scavenger): before any of
// them runs, every signal is blocked, so those threads never take a signal meant for the roles' own
// handling. A program's main puts the mask back for its own thread first thing.

namespace pellora::entry {

// Restores, for the calling thread, the mask the process had before loading blocked every signal.
void restore_start_signal_mask();

}  // namespace pellora::entry
