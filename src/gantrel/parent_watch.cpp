/*
 * A detached thread blocks on one-byte reads, retrying after EINTR; it leaves by _exit, which
 * skips destructors and exit handlers while other threads run.
 */
#include "gantrel/parent_watch.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pellora::gantrel {

void start_parent_watch(OneSlotQueue* queue) {
  std::thread([queue] {
    for (;;) {
      char byte;
      ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n == 1) {
        if (queue != nullptr) queue->put();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ::_exit(0);
    }
  }).detach();
}

}  // namespace pellora::gantrel
