/*
 * Turns two termination signals into an ordinary function call on a dedicated thread, where the
 * end callback is free of the limits on code inside a signal handler. The prepare step has to come
 * first: sigwait takes a pending signal, and one that is not blocked would act on the process
 * before the watcher could take it.
 */
#include "host/lifecycle/host_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "platform/end_signal.h"

namespace pellora::state {

namespace {

sigset_t end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void host_signals_prepare() {
  sigset_t set = end_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void host_signals_watch(std::function<void()> on_end) {
  // An empty function, which is also what the default argument gives, is replaced here, so the
  // loop can call on_end without a check.
  if (!on_end) on_end = [] { platform::host_signal_wait(kSignalShutdownWait); };
  std::thread([on_end = std::move(on_end)] {
    debug_set_thread_label("signals");
    const sigset_t set = end_signals();
    for (;;) {
      int signal = 0;
      // A failed wait yields no signal to report, so the loop just waits again.
      if (::sigwait(&set, &signal) != 0) continue;
      debug_log_echo("host", fmt::format("{} received; ending the host",
                                         signal == SIGTERM ? "SIGTERM" : "SIGHUP"));
      on_end();
    }
  }).detach();
}

}  // namespace pellora::state
