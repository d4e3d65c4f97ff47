#pragma once
// Who is at the other end of a local link: the peer's pid and uid as the kernel reports them for
// the socket, its login session, and a pidfd pinned to that process when the identity was taken.
//
// The pidfd comes from the socket itself where the kernel offers it (SO_PEERPIDFD, Linux 6.5): it
// names the very process that connected. Elsewhere it is opened from the pid, which the peer may
// have left and the system given to a newer process meanwhile; such a pidfd is kept only when the
// process behind it started no later than the credentials were read.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/expected.h"
#include "platform/process.h"

namespace pellora::platform {

// The login session value the kernel keeps for a process that has none.
inline constexpr std::uint32_t kSessionUnset = 4294967295U;

// How the identity's pidfd was pinned.
enum class PeerPin : std::uint8_t {
  None,    // no pidfd: the peer was gone, or a newer process had its pid
  Socket,  // taken from the socket: the process that connected
  Pid,     // opened from the pid (for a socket's peer: its process started before the check)
};

struct PeerIdentity {
  pid_t pid = 0;
  // The peer's effective uid; absent when it could not be read.
  std::optional<uid_t> uid;
  // The login session (/proc/<pid>/sessionid); kSessionUnset for a process outside any login
  // session; absent when it could not be read.
  std::optional<std::uint32_t> session;
  // Pinned to the peer when the identity was taken; invalid when the peer was already gone.
  PidFd pidfd;
  PeerPin pinned_by = PeerPin::None;
};

// When a process started, in clock ticks since boot (/proc/<pid>/stat); nothing when it cannot be
// read.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// The time since boot in the same ticks.
std::uint64_t boot_ticks_now();

// A pidfd for the process behind `pid`, kept only when that process started no later than
// `started_by` (clock ticks since boot) and still had the pid after its start was read; invalid
// otherwise. `start_ticks` reads a process's start (tests put in their own).
PidFd pidfd_of_process_started_by(
    pid_t pid, std::uint64_t started_by,
    const std::function<std::optional<std::uint64_t>(pid_t)>& start_ticks = process_start_ticks);

// The text of /proc/<pid>/sessionid: decimal digits of an unsigned 32-bit number, optionally
// followed by a newline. Anything else gives nothing.
std::optional<std::uint32_t> parse_session_id(std::string_view text);

// The login session of a process; nothing when the file cannot be read or parsed.
std::optional<std::uint32_t> process_session_id(pid_t pid);

// The identity of a process found by pid (uid and session read from /proc). Values that cannot be
// read, or that were read after the process ended, are left absent.
PeerIdentity peer_identity_of_pid(pid_t pid);

// The identity of the peer of a connected Unix socket: SO_PEERCRED, a pidfd of the peer (taken
// from the socket itself where the kernel offers it, else opened from the pid and checked against
// the process's start), and the peer's session.
Expected<PeerIdentity> peer_identity_of_socket(int socket_fd);

// The peer runs as `own_uid` in `own_session`. Fails closed: an absent uid or session on either
// side gives false. Two unset sessions are equal.
bool peer_is_same_user_and_session(const PeerIdentity& peer, uid_t own_uid,
                                   std::optional<std::uint32_t> own_session);

// The same check against this process's effective uid and its own session.
bool peer_is_same_user_and_session(const PeerIdentity& peer);

// The check a local link makes before it lets a peer near this user's sessions: the peer was
// pinned when its identity was taken, and it runs as `own_uid` in `own_session`.
bool peer_is_pinned_same_user_and_session(const PeerIdentity& peer, uid_t own_uid,
                                          std::optional<std::uint32_t> own_session);

// The same check against this process's effective uid and its own session.
bool peer_is_pinned_same_user_and_session(const PeerIdentity& peer);

}  // namespace pellora::platform
