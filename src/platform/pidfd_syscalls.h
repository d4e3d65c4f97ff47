#pragma once
// Thin wrappers over the pidfd system calls. glibc 2.36's <sys/pidfd.h> declares them without C
// linkage for C++, so the calls go through syscall(2) directly.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace pellora::platform::detail {

// A new close-on-exec pidfd for `pid`, or -1 with errno set.
inline int sys_pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

inline int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// The pidfd_send_signal flag that sends to the process group whose id is the pidfd's process (Linux
// 6.9 and later; older kernels refuse it with EINVAL). Debian 12's headers do not define it yet.
inline constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;

inline int sys_pidfd_send_group_signal(int pidfd, int sig) {
  return static_cast<int>(
      ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, kPidfdSignalProcessGroup));
}

}  // namespace pellora::platform::detail
