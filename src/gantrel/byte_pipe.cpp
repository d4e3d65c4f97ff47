/*
 * Runs the same blocking copy loop twice at once, one direction on a second thread and the other
 * on the caller's.
 */
#include "gantrel/byte_pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pellora::gantrel {
namespace {

void copy(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      // Nothing more can be delivered, so the source is no longer read either.
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      done += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

void pipe_both_ways(platform::UniqueFd a, platform::UniqueFd b) {
  int fa = a.get(), fb = b.get();
  std::thread back([fa, fb] { copy(fb, fa); });
  copy(fa, fb);
  // The thread holds bare descriptor numbers, so it must end before a and b close them.
  back.join();
}

}  // namespace pellora::gantrel
