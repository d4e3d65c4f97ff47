#pragma once
// Talking to the terminal keeper without the host's link: short conversations over a fresh keeper
// connection for callers that are not the attached host (the command line, mostly). Each opens the
// socket, checks its server (same user, an executable inside the keeper copy folder), says hello as
// a side connection, and closes the socket at its end.
//
// These conversations never end a keeper: unlike the host's own connect, they leave a keeper of
// another login session alone, so a status query from an SSH shell or a cron job cannot end the
// terminals of the user's desktop session.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_limits.h"
#include "host/consoles/keeper_link.h"
#include "platform/expected.h"
#include "platform/peer_identity.h"

namespace pellora::sessions {

// What the query learns from a keeper's welcome.
struct KeeperPeek {
  std::optional<std::uint32_t> app_pid;  // the process attached to the keeper, if any
  std::size_t live_sessions = 0;         // sessions whose process has not exited
  std::uint32_t keeper_pid = 0;
  std::uint32_t protocol = 0;

  bool operator==(const KeeperPeek&) const = default;
};

// Reads the login session of a process; nothing when it cannot be read.
using LoginSessionReader = std::function<std::optional<std::uint32_t>(pid_t)>;

struct KeeperQueryOptions {
  // How long a whole conversation may take.
  std::chrono::milliseconds bound{3'000};
  // Where login sessions come from; a keeper of another login session is only noted in the log.
  LoginSessionReader login_session = platform::process_session_id;
};

// A keeper socket that passed the server checks, with the server's identity as the kernel gave it
// when the connection was made.
struct CheckedKeeperSocket {
  KeeperSocket socket;
  platform::PeerIdentity peer;
};

// Opens the keeper socket on `io` and checks its server: its pid and uid can be read, the uid is
// ours, and its executable lies inside the keeper copy folder. A keeper busy accepting is tried
// again (`limits.busy_retries` times, `limits.poll` apart). NotRunning when nobody serves the
// socket; Other with the failure's text otherwise. Sends nothing, and leaves a keeper of another
// login session as it is: the host's own connect (pty_pipe_connect) decides about that one.
boost::asio::awaitable<Expected<CheckedKeeperSocket, ConnectError>> keeper_pipe_open_checked(
    boost::asio::io_context& io, KeeperLimits limits = keeper_client_config().limits);

// Whether a keeper runs and what it holds: nothing when no keeper runs, else its peek. Errors: the
// check's failure, an I/O error, or "the terminal keeper did not answer" after the bound.
Expected<std::optional<KeeperPeek>> keeper_query_without_host(const KeeperQueryOptions& options = {});

// Tells the keeper that the client `app_pid` is about to be closed by a refresh. The result is the
// pid the keeper has attached (null when none): the refresh was recorded only when it equals
// `app_pid`, and the caller should then close that client at once. Errors besides the query's: "no
// terminal keeper is running" and "the terminal keeper (pid {}) is from an earlier version".
Expected<std::optional<std::uint32_t>> keeper_command_without_host(
    std::uint32_t app_pid, const KeeperQueryOptions& options = {});

}  // namespace pellora::sessions
