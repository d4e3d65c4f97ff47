/*
 * Appends one timestamped line per mark to a file that is opened at first use and stays open for
 * the life of the process.
 */
#include "common/latency_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

namespace pellora::trace::detail {

int latency_trace_fd() {
  static const int fd = [] {
    const char* path = std::getenv("PELLORA_LATENCY_TRACE");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

void latency_write_mark(int fd, std::string_view hop) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  const long long ns = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  int n = std::snprintf(line, sizeof line, "%lld %d %.*s\n", ns, static_cast<int>(::getpid()),
                        static_cast<int>(hop.size()), hop.data());
  // snprintf returns the length the full text would need, so a long hop can give n above 159; the
  // cap keeps write inside the buffer.
  if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

}  // namespace pellora::trace::detail
