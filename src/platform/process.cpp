/*
 * Answers questions about Linux processes: whether one still runs, when it ends, which program it
 * runs and as which user, and it can kill one. PidFd::open pins a process to a descriptor, and
 * signals and waits go through that descriptor, so they cannot hit a later process that was given
 * the same number. Paths and uids are instead read from /proc by pid; the PidFd forms read the pid
 * from the descriptor before and after and drop the answer if it changed. Forms that take a bare
 * pid act on whichever process holds it at the time of the call.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "platform/pidfd_syscalls.h"

namespace pellora::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Reads a whole small file; nothing when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Files in /proc usually report size 0, so the text is read up to end of file and this cap of
    // 1 MiB bounds it instead.
    if (text.size() > (1U << 20)) return std::nullopt;
  }
  return text;
}

// The value after "<key>:" on its own line of a /proc status-like text, split on whitespace.
std::optional<std::string_view> field_line(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The strict size comparison keeps line[key.size()] in range, and matching from the line's
    // start keeps "Pid" from finding "PPid:". The result is a view into `text`, so the text must
    // outlive it; it keeps its leading tab, which nth_number skips.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The index-th whitespace-separated number of a text.
template <class T>
std::optional<T> nth_number(std::string_view text, int index) {
  int seen = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end == pos) break;
    if (seen == index) {
      T value{};
      auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
      // The whole token must be a number that fits T: "12x" or an overflowing value gives nothing
      // rather than a partial result.
      if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
      return value;
    }
    ++seen;
    pos = end;
  }
  return std::nullopt;
}

// The Uid line holds the real, effective, saved and file system uids in that order. For "Uid: 1000
// 0 0 0", index 0 gives 1000 and index 1 gives 0.
std::optional<uid_t> status_uid(pid_t pid, int index) {
  auto text = read_small_file(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;
  auto line = field_line(*text, "Uid");
  if (!line) return std::nullopt;
  return nth_number<uid_t>(*line, index);
}

// Polls a pidfd until it reports the process's end or the timeout passes. True when it ended.
bool wait_pidfd(int pidfd, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  const auto now = Clock::now();
  // Adding a huge timeout to `now` would overflow the clock's signed count, so such a wait gets
  // the latest time point as its deadline.
  const auto deadline = (Clock::time_point::max() - now > timeout) ? now + timeout
                                                                    : Clock::time_point::max();
  for (;;) {
    // Rounded up, because poll takes whole milliseconds: with 0.4 ms left, rounding down would
    // pass 0 and spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int ms = 0;
    if (left.count() > 0) ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;  // readable, or hung up / invalid: the process is gone either way
    if (r < 0 && errno != EINTR) return true;
    // A poll cut short by the INT_MAX limit also returns 0, so the deadline decides whether to
    // wait again. With a zero timeout the first pass ends here.
    if (r == 0 && Clock::now() >= deadline) return false;
  }
}

}  // namespace

Expected<PidFd> PidFd::open(pid_t pid) {
  if (pid <= 0) return unexpected(fmt::format("{} is not a process id", pid));
  int fd = detail::sys_pidfd_open(pid);
  if (fd < 0) {
    return unexpected(fmt::format("could not open process {}: {}", pid, std::strerror(errno)));
  }
  return PidFd(UniqueFd(fd));
}

std::optional<pid_t> PidFd::pid() const {
  if (!valid()) return std::nullopt;
  auto text = read_small_file(fmt::format("/proc/self/fdinfo/{}", fd_.get()));
  if (!text) return std::nullopt;
  auto line = field_line(*text, "Pid");
  if (!line) return std::nullopt;
  auto pid = nth_number<pid_t>(*line, 0);
  // The kernel shows -1 here once the process has been reaped. A process that ended but was not
  // yet reaped still has its pid.
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

bool process_is_alive(const PidFd& process) {
  if (!process) return false;
  // A pidfd turns readable when the process exits, so a zombie counts as not alive.
  return !wait_pidfd(process.get(), std::chrono::nanoseconds::zero());
}

bool process_is_alive(pid_t pid) {
  auto process = PidFd::open(pid);
  return process && process_is_alive(*process);
}

bool process_wait_exit(const PidFd& process, std::chrono::nanoseconds timeout) {
  // An empty PidFd counts as ended here, in line with process_is_alive, whereas
  // process_terminate_and_wait gives false for it.
  if (!process) return true;
  return wait_pidfd(process.get(), timeout);
}

bool process_wait_exit(pid_t pid, std::chrono::nanoseconds timeout) {
  auto process = PidFd::open(pid);
  if (!process) return true;  // no such process: it is gone already
  return process_wait_exit(*process, timeout);
}

bool process_terminate_and_wait(const PidFd& process) {
  if (!process) return false;
  // True means that SIGKILL was sent; the wait that follows lasts at most five seconds and does
  // not change the result.
  if (detail::sys_pidfd_send_signal(process.get(), SIGKILL) != 0) return false;
  (void)wait_pidfd(process.get(), std::chrono::seconds(5));
  return true;
}

bool process_terminate_and_wait(pid_t pid) {
  auto process = PidFd::open(pid);
  return process && process_terminate_and_wait(*process);
}

std::optional<std::string> process_image_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::string target(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error and adds no NUL, so a completely filled buffer
    // may hold a truncated path. The buffer then doubles, from 4096 to 8192 and so on, up to 1
    // MiB.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= (1U << 20)) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// The pinned forms read through the pid, then check that the descriptor still names that pid: a
// process that had been reaped and replaced before the read would show up here.
std::optional<std::string> process_image_path(const PidFd& process) {
  auto pid = process.pid();
  if (!pid) return std::nullopt;
  auto path = process_image_path(*pid);
  // For a reaped process pid() is empty, which also differs from `pid`, so the path is dropped in
  // that case too.
  if (!path || process.pid() != pid) return std::nullopt;
  return path;
}

// The kernel adds this suffix to the exe link's target once the program's file has been unlinked,
// as when an update replaces it.
bool image_path_is_deleted(std::string_view path) { return path.ends_with(" (deleted)"); }

std::optional<uid_t> process_user(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return status_uid(pid, 0);
}

std::optional<uid_t> process_user(const PidFd& process) {
  auto pid = process.pid();
  if (!pid) return std::nullopt;
  auto uid = process_user(*pid);
  if (!uid || process.pid() != pid) return std::nullopt;
  return uid;
}

std::optional<uid_t> process_effective_user(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return status_uid(pid, 1);
}

// A prefix match that ignores ASCII case, independent of the locale: "Pellora-host" passes, "pell"
// is too short.
bool exe_name_is_product(std::string_view name) {
  static constexpr std::string_view kProduct = "pellora";
  if (name.size() < kProduct.size()) return false;
  for (std::size_t i = 0; i < kProduct.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kProduct[i]) return false;
  }
  return true;
}

}  // namespace pellora::platform
