#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

namespace {

// Opens /dev/null on `fd` when nothing is open there; whether it was closed.
bool fill(int fd, int flags) {
  if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return false;
  // The lowest free number is `fd` itself, since every lower one is open by now.
  const int opened = ::open("/dev/null", flags);
  if (opened >= 0 && opened != fd) {
    (void)::dup2(opened, fd);
    ::close(opened);
  }
  return true;
}

}  // namespace

MissingStreams standard_streams_fill() {
  MissingStreams missing;
  missing.input = fill(STDIN_FILENO, O_RDONLY);
  missing.output = fill(STDOUT_FILENO, O_WRONLY);
  missing.error = fill(STDERR_FILENO, O_WRONLY);
  return missing;
}

}  // namespace pellora::platform
