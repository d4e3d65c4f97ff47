#pragma once
// The host's UI socket server: claims the socket (retrying with a growing back-off while another
// process holds it), then accepts every desktop app that connects and serves each connection as its
// own task (ui_connection.h). All of it runs on one io_context, the host runtime's in the host.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/link/client_queue.h"
#include "host/link/pipe_link.h"
#include "platform/peer_identity.h"
#include "wire/build_id.h"

namespace pellora::host {

// A wait of the server's clock: completes after the given time.
using UiSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kUiHelloDeadline{10'000};
inline constexpr std::chrono::milliseconds kUiAcceptRetry{250};
inline constexpr std::chrono::milliseconds kUiServeBackoffBase{250};
inline constexpr unsigned kUiServeBackoffMaxShift = 5;

// The wait before attempt `attempt` + 1 after `attempt` failed claims (counting from 0): 250 ms
// shifted left by the attempt count, the shift capped at 5.
std::chrono::milliseconds ui_serve_backoff(unsigned attempt);

struct UiServerOptions {
  // The socket's name; empty: desktop_pipe_name().
  std::string name;
  // The cap on a linked app's unwritten bytes while it reads nothing for `queue_stall`.
  std::size_t queue_cap = kClientQueueCap;
  std::chrono::milliseconds queue_stall = kClientQueueStall;
  // Times the stall; empty: the steady clock.
  ClientClock queue_clock;
  // How long a connection has from accept to its complete first frame.
  std::chrono::milliseconds hello_deadline = kUiHelloDeadline;
  // Empty: a steady timer on the runtime.
  UiSleep sleep;
  // This process's login session; empty: read from /proc.
  std::function<std::optional<std::uint32_t>()> own_session;
  // The build the host answers with; empty: this build.
  std::optional<wire::BuildId> build;
  // Whether crash reporting is on; empty: the process-wide flag.
  std::function<bool()> crash_reports;
  // Where diagnostics go; empty: the debug log, echoed, under "desktop-pipe".
  std::function<void(std::string_view)> log;
};

// What the server's tasks share.
struct UiServer {
  boost::asio::io_context& io;
  std::shared_ptr<PipeLink> link;
  UiServerOptions options;
  std::uint64_t connections = 0;  // touched by the accept loop only

  void log(std::string_view text) const;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const;
  // The peer check: same user, same login session, process still pinned.
  bool peer_allowed(const platform::PeerIdentity& peer) const;
};

// Fills the option defaults.
UiServerOptions ui_server_defaults(UiServerOptions options);

// The accept loop: never returns.
boost::asio::awaitable<void> desktop_pipe_accept_loop(std::shared_ptr<UiServer> server);

// Starts the accept loop on `io`.
void ui_server_start(boost::asio::io_context& io, std::shared_ptr<PipeLink> link,
                     UiServerOptions options = {});

}  // namespace pellora::host
