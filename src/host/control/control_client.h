#pragma once
// The client end of the control socket, used by the command line and by a starting host that asks
// the running one about itself or asks it to step aside.
//
// Synchronous for its caller: each connection owns a one-thread io_context and blocks the calling
// thread for a connect or a call. A connection is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/control/control_messages.h"
#include "platform/expected.h"
#include "platform/process.h"

namespace pellora::control {

// Why a connect or a call failed.
struct ControlClientError {
  enum class Kind : std::uint8_t {
    NotRunning,        // nothing serves the socket
    NotTrusted,        // the server cannot be identified or runs as another user (detail)
    TimedOut,          // the connect or the call ran out of time
    Io,                // the socket failed (detail: the system's error text)
    UnexpectedAnswer,  // the host broke the protocol, or the connection is spent (detail)
    Host,              // the host answered ok false (host)
  };
  Kind kind = Kind::Io;
  std::string detail;
  OpError host;

  static ControlClientError not_running() { return {Kind::NotRunning, {}, {}}; }
  static ControlClientError not_trusted(std::string text) { return {Kind::NotTrusted, std::move(text), {}}; }
  static ControlClientError timed_out() { return {Kind::TimedOut, {}, {}}; }
  static ControlClientError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static ControlClientError unexpected_answer(std::string text) {
    return {Kind::UnexpectedAnswer, std::move(text), {}};
  }
  static ControlClientError host_error(OpError error) { return {Kind::Host, {}, std::move(error)}; }

  bool operator==(const ControlClientError&) const = default;
};

// The error as people read it:
//   NotRunning        "the Pellora host is not running"
//   NotTrusted        "the control pipe is not trusted: {}"
//   TimedOut          "the Pellora host did not answer in time"
//   Io                "the control pipe failed: {}"
//   UnexpectedAnswer  "unexpected answer: {}"
//   Host              the host's message alone (its code stays in `host.code`)
std::string control_client_error_text(const ControlClientError& error);

// One connection to the host.
class ControlClient {
 public:
  ControlClient(ControlClient&&) noexcept;
  ControlClient& operator=(ControlClient&&) noexcept;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
  // Closes the connection.
  ~ControlClient();

  // The process id of the socket's server, as the kernel reported it at connect.
  pid_t server_pid() const;

  // That server, pinned at connect; null when it could not be pinned. Whatever a reply says about
  // a pid is acted on only through this, and only when it names server_pid().
  std::shared_ptr<const platform::PidFd> server_process() const;

 private:
  struct State;
  explicit ControlClient(std::unique_ptr<State> state);
  friend Expected<ControlClient, ControlClientError> control_client_connect(
      std::string_view pipe_name, std::chrono::milliseconds limit);
  friend Expected<nlohmann::json, ControlClientError> control_client_call(
      ControlClient& client, std::string_view op, nlohmann::json args,
      std::chrono::milliseconds limit);
  std::unique_ptr<State> state_;
};

// Connects to the link `pipe_name` (platform::control_pipe_name() for the host) within `limit`:
//   - no socket file, or nobody listening: NotRunning at once;
//   - the server's backlog is full: waits for room in slices of at most 1 s, TimedOut once the
//     limit has passed;
//   - the server's identity (SO_PEERCRED) cannot be read: NotTrusted "could not identify the
//     pipe's server"; it runs as another uid: NotTrusted "pid {} runs as uid {}";
//   - any other failure: Io.
Expected<ControlClient, ControlClientError> control_client_connect(std::string_view pipe_name,
                                                                   std::chrono::milliseconds limit);

// One request and its response within `limit`; events of the request are read and dropped. The
// first request on a connection has id 1, the next 2, and so on.
//   - ok true: the result, or null when the response has none;
//   - ok false: Host with the response's error, or {"failed", "the host gave no reason"};
//   - the limit passes: TimedOut, and every later call on this connection fails at once with
//     UnexpectedAnswer "an earlier call on this connection timed out";
//   - the host closes before answering: Io "the host closed the pipe before answering";
//   - a line that cannot be read: UnexpectedAnswer "unreadable reply: ..."; a line for another
//     request: UnexpectedAnswer "a line for another request: ...".
Expected<nlohmann::json, ControlClientError> control_client_call(ControlClient& client,
                                                                std::string_view op,
                                                                nlohmann::json args,
                                                                std::chrono::milliseconds limit);

}  // namespace pellora::control
