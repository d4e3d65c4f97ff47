#pragma once
// The terminal keeper: `pellora --terminal-keeper`. It owns the consoles of every session so that a
// session outlives the host that asked for it, keeps each session's recent output, and serves one
// attached client (normally the background host) on the per-user keeper socket.

#include <cstdint>
#include <memory>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "keeper/keeper_state.h"
#include "platform/first_instance.h"
#include "wire/keeper_frame.h"

namespace pellora::keeper {

// Runs the keeper until its socket can no longer be served; returns only then. Each connection's
// outgoing queue holds at most `outgoing_cap` bytes (a test build gives another bound).
void keeper_main(std::size_t outgoing_cap = kOutgoingCapBytes);

// Serves the keeper socket on `io` with `state`: claims the socket and accepts clients. Ends when
// the socket is held by another keeper or cannot be served.
boost::asio::awaitable<void> keeper_accept_loop(boost::asio::io_context& io,
                                                std::shared_ptr<KeeperState> state);

// Serves one connection to its end. A peer of another login session of this user is heard in no
// role: its side connection is closed without a frame and its app hello is answered busy.
boost::asio::awaitable<void> keeper_serve_connection(std::shared_ptr<KeeperState> state,
                                                     platform::LinkConnection connection);

class FdFrameReader;

// Handles one frame of the attached client. An adopt takes its descriptors from `descriptors`, the
// connection's reader (none without it).
void keeper_handle_control(const std::shared_ptr<KeeperState>& state,
                           const std::shared_ptr<OutgoingQueue>& queue, wire::KeeperFrame frame,
                           FdFrameReader* descriptors = nullptr);

// Makes a connection the attached client and queues its welcome; returns its generation. The
// caller holds the lock.
std::uint64_t keeper_attach_app(KeeperState& state, const std::shared_ptr<OutgoingQueue>& queue,
                                const wire::Control& welcome, const wire::Control::Hello& hello,
                                std::shared_ptr<const platform::PidFd> process);

}  // namespace pellora::keeper
