#include <pthread.h>
#include <signal.h>

#include "common/folders.h"
#include "main/dispatch.h"

namespace {

// Libraries linked for the desktop app start threads of their own while they load (WebKit's
// allocator starts its scavenger): before any of them runs, every signal is blocked, so those
// threads never take a signal meant for the roles' own handling; main puts the mask back for its
// thread.
sigset_t g_start_mask;

void block_signals_before_libraries(int, char**, char**) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &g_start_mask);
}

__attribute__((section(".preinit_array"), used)) void (*const g_preinit)(int, char**, char**) =
    &block_signals_before_libraries;

}  // namespace

int main(int argc, char** argv) {
  pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr);
  // The program's own path is fixed before anything can rename the running file.
  (void)pellora::state::current_exe_path();
  pellora::entry::dispatch_start_role(argc, argv);
}
