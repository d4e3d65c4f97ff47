/*
 * Reads a file to its end in 16 KiB pieces, retrying reads that a signal interrupted.
 */
#include "gantrel/watched_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace pellora::gantrel {

bool read_whole_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only after the open succeeds, so a failed open leaves the caller's text as it was.
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace pellora::gantrel
