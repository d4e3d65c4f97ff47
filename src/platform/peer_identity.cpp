#include "platform/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/pidfd_syscalls.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace pellora::platform {
namespace {

// Fills in uid and session through /proc, keeping them only when the pinned process was still
// the one behind the pid after the reads.
void read_proc_identity(PeerIdentity& peer, bool read_uid) {
  auto pinned_pid = [&]() -> std::optional<pid_t> {
    if (!peer.pidfd) return std::nullopt;
    return peer.pidfd.pid();
  };
  if (pinned_pid() != peer.pid) {
    if (read_uid) peer.uid.reset();
    peer.session.reset();
    return;
  }
  if (read_uid) peer.uid = process_effective_user(peer.pid);
  peer.session = process_session_id(peer.pid);
  if (pinned_pid() != peer.pid) {
    if (read_uid) peer.uid.reset();
    peer.session.reset();
  }
}

// The whole of a small /proc file of `pid`, read into `buf`; empty when it cannot be read or does
// not fit.
std::optional<std::string_view> read_proc_file(pid_t pid, const char* name, char* buf,
                                               std::size_t size) {
  const std::string path = fmt::format("/proc/{}/{}", pid, name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf + used, size - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == size) return std::nullopt;
  }
  return std::string_view(buf, used);
}

}  // namespace

std::optional<std::uint32_t> parse_session_id(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> process_session_id(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[32];
  const auto text = read_proc_file(pid, "sessionid", buf, sizeof buf);
  if (!text) return std::nullopt;
  return parse_session_id(*text);
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[1024];
  const auto read = read_proc_file(pid, "stat", buf, sizeof buf);
  if (!read) return std::nullopt;
  // The name (field 2) is in parentheses and may hold anything; the start is field 22.
  std::string_view text = *read;
  const auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  text.remove_prefix(paren + 1);
  for (int field = 2; field < 22; ++field) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space + 1);
  }
  text = text.substr(0, text.find(' '));
  std::uint64_t ticks = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return ticks;
}

std::uint64_t boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t nanoseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
                                    static_cast<std::uint64_t>(now.tv_nsec);
  return nanoseconds / (1'000'000'000ULL / per_second);
}

PidFd pidfd_of_process_started_by(
    pid_t pid, std::uint64_t started_by,
    const std::function<std::optional<std::uint64_t>(pid_t)>& start_ticks) {
  auto fd = PidFd::open(pid);
  if (!fd) return PidFd();
  // Read while the pinned process still holds the pid: checked after the read.
  const std::optional<std::uint64_t> start = start_ticks(pid);
  if (!start || *start > started_by || fd->pid() != pid) return PidFd();
  return std::move(*fd);
}

PeerIdentity peer_identity_of_pid(pid_t pid) {
  PeerIdentity peer;
  peer.pid = pid;
  if (auto fd = PidFd::open(pid)) {
    peer.pidfd = std::move(*fd);
    peer.pinned_by = PeerPin::Pid;
  }
  read_proc_identity(peer, true);
  return peer;
}

Expected<PeerIdentity> peer_identity_of_socket(int socket_fd) {
  // The peer connected before this instant; a process started after it cannot be the peer.
  const std::uint64_t checked_at = boot_ticks_now();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return unexpected(
        fmt::format("could not read the local link peer's credentials: {}", std::strerror(errno)));
  }
  if (cred.pid <= 0) {
    return unexpected(std::string("the local link peer's process id is unknown"));
  }
  PeerIdentity peer;
  peer.pid = cred.pid;
  peer.uid = cred.uid;

  // A pidfd straight from the socket names the very process that connected. On kernels without
  // it (before 6.5) the pid is opened, and kept only for a process that started before this check
  // began (the start is kept in clock ticks, so a newer process in the same tick as the check
  // passes). Where the kernel has it and refuses, the peer has ended and been reaped: its pid may
  // have gone to a process started before the check as well, so nothing is pinned.
  int pidfd = -1;
  socklen_t pidfd_len = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_len) == 0 && pidfd >= 0) {
    peer.pidfd = PidFd(UniqueFd(pidfd));
    peer.pinned_by = PeerPin::Socket;
  } else if (errno == ENOPROTOOPT) {
    if (auto fd = pidfd_of_process_started_by(cred.pid, checked_at); fd.valid()) {
      peer.pidfd = std::move(fd);
      peer.pinned_by = PeerPin::Pid;
    }
  }
  read_proc_identity(peer, false);
  return peer;
}

bool peer_is_same_user_and_session(const PeerIdentity& peer, uid_t own_uid,
                                   std::optional<std::uint32_t> own_session) {
  if (!peer.uid || *peer.uid != own_uid) return false;
  if (!peer.session || !own_session) return false;
  return *peer.session == *own_session;
}

bool peer_is_same_user_and_session(const PeerIdentity& peer) {
  return peer_is_same_user_and_session(peer, ::geteuid(), process_session_id(::getpid()));
}

bool peer_is_pinned_same_user_and_session(const PeerIdentity& peer, uid_t own_uid,
                                          std::optional<std::uint32_t> own_session) {
  if (!peer.pidfd) return false;
  return peer_is_same_user_and_session(peer, own_uid, own_session);
}

bool peer_is_pinned_same_user_and_session(const PeerIdentity& peer) {
  return peer_is_pinned_same_user_and_session(peer, ::geteuid(), process_session_id(::getpid()));
}

}  // namespace pellora::platform
