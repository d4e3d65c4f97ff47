#pragma once
// One connection of the UI socket: the peer check, the hello with its deadline, the welcome, and for
// an accepted app its client queue with the one writer task and the read loop that hands each
// message to the desktop link. Both tasks of a connection run on one strand of the server's
// io_context, so they never touch the socket at the same time.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <memory>

#include "host/link/client_queue.h"
#include "host/link/ui_server.h"
#include "platform/peer_identity.h"

namespace pellora::host {

using UiSocket = boost::asio::local::stream_protocol::socket;

// Serves one accepted connection until it ends.
boost::asio::awaitable<void> desktop_pipe_serve_client(std::shared_ptr<UiServer> server,
                                                       std::uint64_t connection,
                                                       std::shared_ptr<UiSocket> socket,
                                                       platform::PeerIdentity peer);

// Writes the queue's frames in order until the queue closes or a write fails. A frame's signal is
// given once the write that carried it completed.
boost::asio::awaitable<void> desktop_pipe_writer(std::shared_ptr<UiSocket> socket, ClientReceiver queue);

}  // namespace pellora::host
