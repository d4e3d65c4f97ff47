#include "lumbrel/parent_watch.h"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>

namespace pellora::lumbrel {

void node_watch_stdin(int fd, std::shared_ptr<ParentSignals> signals, boost::asio::any_io_executor ex) {
  char buf[256];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end, a read failure, or no standard input at all (EBADF): the parent is gone.
    if (n <= 0) break;
    if (!signals->hint_pending.exchange(true)) {
      boost::asio::post(ex, [signals] {
        signals->hint = true;
        signals->changed.notify();
      });
    }
  }
  boost::asio::post(ex, [signals] {
    signals->shutdown = true;
    signals->changed.notify();
  });
}

}  // namespace pellora::lumbrel
