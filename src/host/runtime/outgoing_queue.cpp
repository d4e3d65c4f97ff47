/*
 * Makes the non-blocking send and the descriptor copy behind the queue's direct path.
 */
#include "host/runtime/outgoing_queue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace pellora::host::outgoing_queue_detail {

std::size_t send_without_waiting(int fd, const void* data, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, returned as 0, instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

platform::UniqueFd socket_handle_copy(int fd) {
  return platform::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace pellora::host::outgoing_queue_detail
