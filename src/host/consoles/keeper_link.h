#pragma once
// Finding the keeper and linking to it: the socket connect with its server checks, the handshake,
// and the link thread "pellora-pty-link" that moves frames both ways on a single-threaded runtime.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "host/model/channel.h"
#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_limits.h"
#include "platform/expected.h"
#include "platform/peer_identity.h"
#include "wire/control.h"
#include "wire/keeper_frame.h"

namespace pellora::sessions {

using KeeperSocket = boost::asio::local::stream_protocol::socket;

// Writes one keeper frame whole; the I/O error's text on failure.
boost::asio::awaitable<Status<>> keeper_write_frame(KeeperSocket& socket, const wire::KeeperFrame& frame);

// Opens the keeper socket on `io` and checks its server as keeper_pipe_open_checked does (same
// user, an executable inside the keeper copy folder), then its login session: a keeper of another
// login session is asked to end its sessions and exit, and NotRunning is returned once it has. One
// that answers busy (it has an app, or, as every keeper of this build does, it takes no app of
// another login session) is left as it is, and the connect fails busy.
boost::asio::awaitable<Expected<KeeperSocket, ConnectError>> pty_pipe_connect(
    boost::asio::io_context& io, KeeperLimits limits);

// The end of a keeper of another login session that was asked to end: waited for up to
// `limits.foreign_exit`, and killed when it lingers, through the pidfd pinned when its socket was
// opened and nothing else. Without that pidfd the keeper had ended before (its pid may now be
// another process's): nothing is waited for or signalled. True once it has ended.
bool foreign_keeper_end(const platform::PeerIdentity& peer, const KeeperLimits& limits);

// On an open, already checked keeper socket: hello as the app, then reads until welcome or busy. On
// welcome it sends the shutdown that ends every session and returns true; on busy false. The caller
// bounds it in time.
boost::asio::awaitable<Expected<bool>> keeper_pipe_connect_hello(KeeperSocket& socket);

// Starts the link thread for `client` with `role` and waits for the handshake's outcome.
Expected<KeeperLink, ConnectError> pty_link_thread_spawn(wire::KeeperRole role,
                                                         std::shared_ptr<KeeperClient> client);

// The takeover form: the appPid of every handoffStarted goes to `frames`, which closes when the link
// ends; nothing else is handled.
Expected<KeeperLink, ConnectError> pty_link_thread_spawn_for_takeover(
    wire::KeeperRole role, Sender<std::optional<std::uint32_t>> frames, KeeperLimits limits);

// A linked client of the running keeper.
Expected<std::shared_ptr<KeeperClient>, ConnectError> pty_client_connect();

// The same, starting the keeper from its copy when none runs.
Expected<std::shared_ptr<KeeperClient>> pty_client_connect_or_start();

}  // namespace pellora::sessions
