#pragma once
// Small helpers that look at or end another process by pid. Each works through a pidfd, so a pid
// that the system has meanwhile handed to a new process is never signalled; each also has a form
// that takes a pidfd held since earlier (a peer's, or one received from another process).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace pellora::platform {

// A descriptor bound to one process for as long as it is held.
class PidFd {
 public:
  PidFd() = default;
  explicit PidFd(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  // pidfd_open of `pid`; fails when no such process exists.
  static Expected<PidFd> open(pid_t pid);

  bool valid() const noexcept { return fd_.valid(); }
  explicit operator bool() const noexcept { return valid(); }
  int get() const noexcept { return fd_.get(); }
  UniqueFd release_fd() noexcept { return std::move(fd_); }

  // The process's pid as the kernel reports it for this descriptor; nothing once the process has
  // been reaped (its pid may then belong to another process) or when it cannot be read.
  std::optional<pid_t> pid() const;

 private:
  UniqueFd fd_;
};

// True while the process runs (an exited but not yet reaped child counts as ended).
bool process_is_alive(pid_t pid);
bool process_is_alive(const PidFd& process);

// Waits up to `timeout` for the process to end. True when it ended in time, or when there is no
// such process (it is taken to be gone already).
bool process_wait_exit(pid_t pid, std::chrono::nanoseconds timeout);
bool process_wait_exit(const PidFd& process, std::chrono::nanoseconds timeout);

// Sends SIGKILL and then waits up to 5 s for the end. The result is whether the signal was sent,
// whatever the wait gave; a pid with no process behind it gives false.
bool process_terminate_and_wait(pid_t pid);
bool process_terminate_and_wait(const PidFd& process);

// The target of /proc/<pid>/exe, unchanged (a replaced or removed executable keeps its
// " (deleted)" suffix, so it never equals a real path); nothing when it cannot be read.
std::optional<std::string> process_image_path(pid_t pid);
std::optional<std::string> process_image_path(const PidFd& process);

// True for an image path the kernel shows for a replaced or removed executable: it ends in
// " (deleted)".
bool image_path_is_deleted(std::string_view path);

// The real uid of the process (the first field of the "Uid:" line in /proc/<pid>/status).
std::optional<uid_t> process_user(pid_t pid);
std::optional<uid_t> process_user(const PidFd& process);

// The effective uid (the second field of that line): the one that decides what the process may
// open, and the one a Unix socket reports for its peer.
std::optional<uid_t> process_effective_user(pid_t pid);

// True when an executable's file name names this program: it begins with "pellora", ASCII letter
// case aside.
bool exe_name_is_product(std::string_view name);

}  // namespace pellora::platform
