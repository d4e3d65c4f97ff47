#pragma once
// The first instance of a local link: the server end of a Unix stream socket in the private link
// folder, claimed through an exclusive lock so that exactly one process serves a name. The claim
// doubles as the host's single-instance lock. Clients connect through link_connect.
//
// The claim is an flock on "<socket>.lock", held for the claim's life; its holder then removes a
// socket file left behind by an earlier holder and binds afresh. A holder that crashed therefore
// never blocks the next one: the kernel drops its lock with the process.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/expected.h"
#include "platform/peer_identity.h"

namespace pellora::platform {

// Another process holds the claim on the name.
struct Held {};

// A connected local link and the identity of the process at its other end, taken when the
// connection was made.
struct LinkConnection {
  boost::asio::local::stream_protocol::socket socket;
  PeerIdentity peer;
};

class FirstInstanceClaim {
 public:
  FirstInstanceClaim(FirstInstanceClaim&&) noexcept;
  FirstInstanceClaim& operator=(FirstInstanceClaim&&) noexcept;
  FirstInstanceClaim(const FirstInstanceClaim&) = delete;
  FirstInstanceClaim& operator=(const FirstInstanceClaim&) = delete;
  // Closes the listening socket, removes the socket file it bound (only while that file is still
  // the one it bound) and then releases the lock.
  ~FirstInstanceClaim();

  const std::string& name() const;
  const std::string& path() const;

  // The next client, with its identity. Runs on the io_context the claim was made on. The
  // awaitable stays valid when the claim object itself is moved, but not once it is destroyed.
  boost::asio::awaitable<Expected<LinkConnection>> accept();

  // The same, blocking the calling thread.
  Expected<LinkConnection> accept_blocking();

 private:
  struct State;
  explicit FirstInstanceClaim(std::unique_ptr<State> state);
  static boost::asio::awaitable<Expected<LinkConnection>> accept_on(State* state);
  friend Expected<std::variant<FirstInstanceClaim, Held>> pipe_create_first_instance(
      boost::asio::io_context& io, std::string_view name);

  std::unique_ptr<State> state_;
};

using FirstInstanceOutcome = std::variant<FirstInstanceClaim, Held>;

// Claims the first instance of the link `name` on `io` (which must outlive the claim): a FirstInstanceClaim, Held when another process
// owns the name, or an error text (a refused folder, an over-long path, a failed bind).
Expected<FirstInstanceOutcome> pipe_create_first_instance(
    boost::asio::io_context& io, std::string_view name);

// The UI link's server: the same claim.
inline Expected<FirstInstanceOutcome> desktop_pipe_server_create(
    boost::asio::io_context& io, std::string_view name) {
  return pipe_create_first_instance(io, name);
}

// Why a connection failed; `not_running` is set when nobody serves the name (no socket file, or
// one that nobody listens on).
struct LinkConnectError {
  bool not_running = false;
  std::string message;
};

// Connects to the link `name` and takes the server's identity.
boost::asio::awaitable<Expected<LinkConnection, LinkConnectError>> link_connect(
    boost::asio::io_context& io, std::string name);

// The same, blocking the calling thread.
Expected<LinkConnection, LinkConnectError> link_connect_blocking(boost::asio::io_context& io,
                                                                 std::string_view name);

}  // namespace pellora::platform
