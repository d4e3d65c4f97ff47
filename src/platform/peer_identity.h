#pragma once
// Who is at the other end of a local link: the peer's pid and uid as the kernel reports them for
// the socket, its login session, and a pidfd pinned to that process when the identity was taken.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/expected.h"
#include "platform/process.h"

namespace pellora::platform {

// The login session value the kernel keeps for a process that has none.
inline constexpr std::uint32_t kSessionUnset = 4294967295U;

struct PeerIdentity {
  pid_t pid = 0;
  // The peer's effective uid; absent when it could not be read.
  std::optional<uid_t> uid;
  // The login session (/proc/<pid>/sessionid); kSessionUnset for a process outside any login
  // session; absent when it could not be read.
  std::optional<std::uint32_t> session;
  // Pinned to the peer when the identity was taken; invalid when the peer was already gone.
  PidFd pidfd;
};

// The text of /proc/<pid>/sessionid: decimal digits of an unsigned 32-bit number, optionally
// followed by a newline. Anything else gives nothing.
std::optional<std::uint32_t> parse_session_id(std::string_view text);

// The login session of a process; nothing when the file cannot be read or parsed.
std::optional<std::uint32_t> process_session_id(pid_t pid);

// The identity of a process found by pid (uid and session read from /proc). Values that cannot be
// read, or that were read after the process ended, are left absent.
PeerIdentity peer_identity_of_pid(pid_t pid);

// The identity of the peer of a connected Unix socket: SO_PEERCRED, a pidfd of the peer (taken
// from the socket itself where the kernel offers it), and the peer's session.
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
