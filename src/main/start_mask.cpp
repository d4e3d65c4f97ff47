#include "main/start_mask.h"

#include <pthread.h>
#include <signal.h>

namespace pellora::entry {

namespace {

sigset_t g_start_mask;

void block_signals_before_libraries(int, char**, char**) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &g_start_mask);
}

// Runs before any library's constructors; linked into every program that calls
// restore_start_signal_mask.
__attribute__((section(".preinit_array"), used)) void (*const g_preinit)(int, char**, char**) =
    &block_signals_before_libraries;

}  // namespace

void restore_start_signal_mask() { pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr); }

}  // namespace pellora::entry
