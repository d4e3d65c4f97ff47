#pragma once
// Signals for a process a test may no longer own: a detached host or keeper (reaped by init once it
// ends), a keeper's shell, a pid read from a log, a file or /proc. Its pid is pinned with a pidfd
// once the process behind it has been seen to be the one meant, and every signal goes through that
// descriptor: a pid that the system has since handed to a new process (a relay, another test's
// host) is never signalled. A child of the test that nothing else reaps needs none of this; its
// zombie keeps the pid until the test waits for it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellora::test_support {

// The whole of a small /proc file of `pid` ("stat", "environ", ...); empty when it cannot be read.
inline std::string proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// What /proc/<pid>/stat says of a process that a test checks it by.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks since boot: with the pid it names one process for good.
  unsigned long long start_ticks = 0;
};

inline std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = proc_file(pid, "stat");
  // The command name may hold blanks and parentheses: the fields are counted from its last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat stat;
  unsigned long long skip = 0;
  const char* p = text.c_str() + close + 1;
  int used = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(p, " %c %d %d %d %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu%n",
                  &stat.state, &stat.parent, &stat.group, &stat.session, &skip, &skip, &skip, &skip,
                  &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                  &stat.start_ticks, &used) < 20) {
    return std::nullopt;
  }
  return stat;
}

// Whether the process's environment holds an entry whose value names `folder` or a path below it
// (a test's private folder: no process of another test, nor any other, names it).
inline bool environment_names_folder(pid_t pid, std::string_view folder) {
  if (folder.size() < 2 || folder.front() != '/') return false;
  const std::string text = proc_file(pid, "environ");
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = entry.substr(eq + 1);
    if (value == folder || (value.starts_with(folder) && value.size() > folder.size() &&
                            value[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The target of /proc/<pid>/exe; empty when it cannot be read (a process gone, or a zombie).
inline std::string proc_image(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A process held by a pidfd. Empty when the pid named no process of which the check held.
class PinnedProcess {
 public:
  PinnedProcess() = default;
  ~PinnedProcess() { reset(); }
  PinnedProcess(PinnedProcess&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, 0)) {}
  PinnedProcess& operator=(PinnedProcess&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
      pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
  }
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  // Pins `pid` when a process has it and has not ended, and `is_it` (given the pid) holds of it.
  // The check reads /proc through the pid while the pidfd is held and is trusted only when the
  // process has still not ended after it: until then no other process can have had that pid.
  static PinnedProcess pin(pid_t pid, const std::function<bool(pid_t)>& is_it = {}) {
    PinnedProcess pinned;
    if (pid <= 0) return pinned;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return pinned;
    pinned.fd_ = fd;
    pinned.pid_ = pid;
    if ((is_it && !is_it(pid)) || pinned.ended()) pinned.reset();
    return pinned;
  }

  // Pins `pid` when it is still the process that began at `start_ticks`.
  static PinnedProcess pin_started_at(pid_t pid, unsigned long long start_ticks) {
    return pin(pid, [start_ticks](pid_t p) {
      const auto stat = proc_stat(p);
      return stat && stat->start_ticks == start_ticks;
    });
  }

  // Pins `pid` when it is a process of a test's private folder: its image lies below the folder,
  // or its environment names the folder.
  static PinnedProcess pin_of_folder(pid_t pid, const std::string& folder) {
    return pin(pid, [&folder](pid_t p) {
      return proc_image(p).starts_with(folder + "/") || environment_names_folder(p, folder);
    });
  }

  explicit operator bool() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }

  // True once the process has ended (or when nothing is pinned).
  bool ended() const { return wait_end(std::chrono::milliseconds(0)); }

  // Waits up to `timeout` for the end; true when the process has ended (or nothing is pinned).
  bool wait_end(std::chrono::milliseconds timeout) const {
    if (fd_ < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      return n != 0;
    }
  }

  // Sends `sig` to the pinned process; false when nothing is pinned or it has been reaped.
  bool signal(int sig) const {
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
  }

  // SIGKILL, then waits for the end; true when the process has ended (or nothing was pinned).
  bool kill_and_wait(std::chrono::milliseconds timeout) const {
    (void)signal(SIGKILL);
    return wait_end(timeout);
  }

  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = 0;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

}  // namespace pellora::test_support
