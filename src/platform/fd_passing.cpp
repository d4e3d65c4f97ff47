/*
 * Moves bytes and open descriptors over a Unix socket with sendmsg and recvmsg. send_with_fds and
 * recv_with_fds poll and try again while the socket is not ready, whereas the two "now" functions
 * make one transfer and report a full or empty socket to their caller. Both receivers hand the
 * message to take_passed_fds, which wraps the raw descriptors in UniqueFd before the result is
 * judged. Both senders check the descriptor count before they touch the socket, and they never
 * close what they send: those descriptors stay with the caller.
 */
#include "platform/fd_passing.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pellora::platform {
namespace {

// Waits for the socket to become ready after EAGAIN. False when polling itself failed.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    // A hang-up or a socket error also makes poll return here; the sendmsg or recvmsg that the
    // caller then repeats reports it.
    if (r >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Takes ownership of every descriptor a received message carried.
void take_passed_fds(msghdr& msg, std::vector<UniqueFd>& fds) {
  if (msg.msg_controllen == 0) return;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header as well, so CMSG_LEN(0) is taken off first. On 64-bit Linux a
    // cmsg_len of 28 less 16 leaves 12 bytes, which is three descriptors.
    std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(cmsg);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      // The payload is not guaranteed to be aligned for an int, so each descriptor is copied out
      // instead of read through a cast pointer.
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      if (fd >= 0) fds.emplace_back(fd);
    }
  }
}

}  // namespace

Status<> send_with_fds(int socket_fd, std::span<const std::byte> bytes, std::span<const int> fds) {
  if (!fds.empty() && bytes.empty()) {
    return unexpected("descriptors can only be sent together with at least one byte");
  }
  if (fds.size() > kMaxFdsPerMessage) {
    return unexpected(fmt::format("{} descriptors are more than one message carries (at most {})",
                                  fds.size(), kMaxFdsPerMessage));
  }
  std::vector<unsigned char> control;
  if (!fds.empty()) control.resize(CMSG_SPACE(fds.size() * sizeof(int)));

  std::size_t sent = 0;
  bool fds_sent = fds.empty();
  // A stream socket may take only part of the data. If 4 of 10 bytes go out first, the next pass
  // sends the other 6 with no control block, because attaching the descriptors again would give
  // the receiver duplicates.
  while (sent < bytes.size()) {
    iovec iov{};
    iov.iov_base = const_cast<std::byte*>(bytes.data() + sent);
    iov.iov_len = bytes.size() - sent;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds_sent) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
    }
    // With MSG_NOSIGNAL a peer that has closed its end shows up as EPIPE here; without it SIGPIPE
    // would by default end the process.
    ssize_t n = ::sendmsg(socket_fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // If wait_ready fails, errno is the one poll left, and that is the reason given below.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(socket_fd, POLLOUT)) continue;
      return unexpected(fmt::format("could not send on the local link: {}", std::strerror(errno)));
    }
    // The descriptors travel with the first byte that went out.
    fds_sent = true;
    sent += static_cast<std::size_t>(n);
  }
  return Ok{};
}

Expected<ReceivedFds> recv_with_fds(int socket_fd, std::span<std::byte> buffer,
                                    std::size_t max_fds) {
  if (max_fds > kMaxFdsPerMessage) max_fds = kMaxFdsPerMessage;
  // Room for at least one descriptor beyond the cap, so that a message just over it is counted,
  // while a larger one is cut by the kernel (MSG_CTRUNC). Both are refused.
  std::vector<unsigned char> control(CMSG_SPACE((max_fds + 1) * sizeof(int)));

  for (;;) {
    iovec iov{};
    iov.iov_base = buffer.data();
    iov.iov_len = buffer.size();
    // Built anew for each attempt because msg_controllen is both input and output: recvmsg must
    // see the full capacity every time.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();

    // MSG_CMSG_CLOEXEC marks the descriptors as they are installed, so a program that another
    // thread starts at that moment cannot inherit them.
    ssize_t n = ::recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(socket_fd, POLLIN)) continue;
      return unexpected(
          fmt::format("could not receive on the local link: {}", std::strerror(errno)));
    }

    // Take ownership of every descriptor first, so that each one is closed on any error below.
    ReceivedFds received;
    received.bytes = static_cast<std::size_t>(n);
    take_passed_fds(msg, received.fds);
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      return unexpected(fmt::format(
          "a message on the local link carried more descriptors than the {} allowed; all were "
          "closed",
          max_fds));
    }
    // For example, with max_fds at 1 the control buffer holds two descriptors on 64-bit Linux: two
    // arriving are caught here, three have already set MSG_CTRUNC above.
    if (received.fds.size() > max_fds) {
      return unexpected(fmt::format(
          "a message on the local link carried more descriptors than the {} allowed ({} "
          "arrived); all were closed",
          max_fds, received.fds.size()));
    }
    return received;
  }
}

Expected<ReceivedNow> recv_now_with_fds(int socket_fd, std::span<std::byte> buffer,
                                        std::size_t room) {
  if (room > kMaxFdsPerMessage) room = kMaxFdsPerMessage;
  // Aligned room for the control message (CMSG_SPACE of at most 253 descriptors).
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxFdsPerMessage * sizeof(int))];
  // CMSG_SPACE(0) would still be the size of a header, so no room means no control buffer at all.
  // The kernel then drops whatever descriptors arrive and sets MSG_CTRUNC.
  const std::size_t control_size = room > 0 ? CMSG_SPACE(room * sizeof(int)) : 0;
  for (;;) {
    iovec iov{};
    iov.iov_base = buffer.data();
    iov.iov_len = buffer.size();
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control_size > 0 ? control : nullptr;
    msg.msg_controllen = control_size;

    ssize_t n = ::recvmsg(socket_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      ReceivedNow none;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // bytes is 0 here just as at the end of the stream; this flag is what tells the two apart.
        none.would_block = true;
        return none;
      }
      return unexpected(
          fmt::format("could not receive on the local link: {}", std::strerror(errno)));
    }
    ReceivedNow received;
    received.bytes = static_cast<std::size_t>(n);
    take_passed_fds(msg, received.fds);
    received.truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    return received;
  }
}

Expected<std::size_t> send_now_with_fds(int socket_fd, std::span<const std::byte> bytes,
                                        std::span<const int> fds) {
  if (!fds.empty() && bytes.empty()) {
    return unexpected("descriptors can only be sent together with at least one byte");
  }
  if (fds.size() > kMaxFdsPerMessage) {
    return unexpected(fmt::format("{} descriptors are more than one message carries (at most {})",
                                  fds.size(), kMaxFdsPerMessage));
  }
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxFdsPerMessage * sizeof(int))];
  for (;;) {
    iovec iov{};
    iov.iov_base = const_cast<std::byte*>(bytes.data());
    iov.iov_len = bytes.size();
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
      msg.msg_control = control;
      // Only the part in use is announced. The array is sized for the maximum and not initialised,
      // and the kernel would read the rest as further control headers.
      msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
    }
    ssize_t n = ::sendmsg(socket_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return unexpected(fmt::format("could not send on the local link: {}", std::strerror(errno)));
    }
    // Any count above 0 means the descriptors have gone too, so the caller sends the remaining
    // bytes without them. After the 0 for a full socket nothing has left, and both must be offered
    // again.
    return static_cast<std::size_t>(n);
  }
}

}  // namespace pellora::platform
