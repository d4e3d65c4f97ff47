#pragma once
// Passing open descriptors over a Unix stream socket (SCM_RIGHTS), used to hand a console and its
// process from one process to another.

#include <cstddef>
#include <span>
#include <vector>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace pellora::platform {

// The most descriptors one message may carry (the kernel's own limit).
inline constexpr std::size_t kMaxFdsPerMessage = 253;

struct ReceivedFds {
  std::size_t bytes = 0;        // bytes placed in the buffer; 0 at the end of the stream
  std::vector<UniqueFd> fds;    // close-on-exec, owned by the caller
};

// Sends all of `bytes` with `fds` attached to the first of them. At least one byte is needed to
// carry descriptors. Waits while the socket is full, also when it is non-blocking.
Status<> send_with_fds(int socket_fd, std::span<const std::byte> bytes, std::span<const int> fds);

// Receives up to buffer.size() bytes and the descriptors that came with them. A message with more
// than `max_fds` descriptors (or more than the kernel could hand over) is an error, and every
// descriptor it brought is closed; its bytes are consumed too, so the link should then be dropped.
// Waits for data, also when the socket is non-blocking.
Expected<ReceivedFds> recv_with_fds(int socket_fd, std::span<std::byte> buffer,
                                    std::size_t max_fds);

// What one receive without waiting brought.
struct ReceivedNow {
  std::size_t bytes = 0;        // bytes placed in the buffer; 0 at the end of the stream
  std::vector<UniqueFd> fds;    // close-on-exec, owned by the caller
  bool would_block = false;     // nothing was there yet: wait until the socket is readable
  bool truncated = false;       // more descriptors came than `room`; the kernel closed the rest
};

// One recvmsg that does not wait, with room for `room` descriptors. A truncated message still
// hands over the descriptors that fit, for the caller to close.
Expected<ReceivedNow> recv_now_with_fds(int socket_fd, std::span<std::byte> buffer,
                                        std::size_t room);

// One sendmsg that does not wait: the number of bytes that went (0 when the socket is full), with
// `fds` on the first of them whenever any went.
Expected<std::size_t> send_now_with_fds(int socket_fd, std::span<const std::byte> bytes,
                                        std::span<const int> fds);

}  // namespace pellora::platform
