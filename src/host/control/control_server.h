#pragma once
// The background host's control socket: "pellora-ctl-<uid>" in the private link folder.
//
// Claiming the socket is the host's single-instance lock (an exclusive flock on
// "pellora-ctl-<uid>.lock"; the holder removes a stale socket file, binds and listens). The claim
// and a one-thread io_context then move to the thread "control", which serves every client of this
// user for the life of the process: each connection reads one request line at a time, starts its
// operation through the handler, writes the operation's events as they come and then its response.
//
// Guarantees on one connection: requests are handled one after another in arrival order; every
// event of a request is written before its response, in the order the operation queued them; a
// request gets exactly one response unless the connection breaks first. Connections are served by
// cooperative tasks on the one thread, so an operation that waits asynchronously does not hold up
// other clients, while one that blocks the thread holds up all of them.
//
// A client of another uid is closed unanswered. A line over the limit or not in UTF-8 closes the
// connection unanswered. Accept failures that leave the client queued (out of descriptors or
// memory) are logged as "could not open the next instance: {}" and retried after 250 ms.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "host/control/control_handler.h"
#include "platform/expected.h"
#include "platform/first_instance.h"

namespace pellora::control {

// The claimed control socket and the single-threaded io_context it is bound to. Made early in host
// start-up; kept by the host until the control thread takes it. Moving it keeps the claim valid.
struct ControlFirstInstance {
  std::unique_ptr<boost::asio::io_context> io;  // declared first: outlives the claim
  platform::FirstInstanceClaim claim;
};

// Claims "pellora-ctl-<uid>" (platform::control_pipe_name()) on a fresh one-thread io_context:
// the claim, Held when another process holds the lock, or an error text (a refused link folder, a
// failed bind).
Expected<std::variant<ControlFirstInstance, platform::Held>> control_pipe_create_first_instance();

// The same for any link name; tests use names of their own.
Expected<std::variant<ControlFirstInstance, platform::Held>> control_pipe_create_first_instance(
    std::string_view name);

// Timings and the log of a server. The defaults are the host's.
struct ControlServerOptions {
  // Wait before accepting again after an accept failure.
  std::chrono::milliseconds accept_retry{250};
  // After a response that carries a follow-up action: how long to wait for the client to send
  // something or close before the action starts.
  std::chrono::milliseconds follow_up_grace{1000};
  // Receives the server's log lines. Empty: debug_log_echo under the tag "control".
  std::function<void(std::string_view)> log;
};

// A running control thread. Destroying it (or stop()) stops the io_context and joins the thread;
// the host instead detaches it so that it lives until the process ends.
class ControlServer {
 public:
  ControlServer();
  ControlServer(ControlServer&&) noexcept;
  ControlServer& operator=(ControlServer&&) noexcept;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  // Stops serving: the thread ends, the socket file is removed and the lock released. Operations
  // still running elsewhere find their event queues closed. Follow-up actions already started run on.
  void stop();

  // Leaves the thread running for the life of the process.
  void detach();

 private:
  friend ControlServer control_server_start(ControlFirstInstance, ControlHandler,
                                            ControlServerOptions);
  struct Running;
  std::unique_ptr<Running> running_;
};

// Starts the thread "control" serving the claimed socket with the handler; returns at once. The
// thread logs "serving pid={} on {}" (this pid, the socket path) and runs control_accept_loop.
ControlServer control_server_start(ControlFirstInstance bundle, ControlHandler handler,
                                   ControlServerOptions options = {});

// The host's form: starts the thread and leaves it running until the process ends.
void control_thread_spawn(ControlFirstInstance bundle, ControlHandler handler);

// Accepts clients for ever on the claim's io_context and serves each as a task of its own.
boost::asio::awaitable<void> control_accept_loop(platform::FirstInstanceClaim& claim,
                                                 std::shared_ptr<const ControlHandler> handler,
                                                 std::shared_ptr<const ControlServerOptions> options);

// Serves one connection until the client closes it, a read or write fails, an oversized or
// non-UTF-8 line arrives, or a response with a follow-up action has been written.
boost::asio::awaitable<void> control_connection_serve(
    std::shared_ptr<boost::asio::local::stream_protocol::socket> socket, ControlCaller caller,
    std::shared_ptr<const ControlHandler> handler,
    std::shared_ptr<const ControlServerOptions> options);

}  // namespace pellora::control
