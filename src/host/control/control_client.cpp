/*
 * Connects to the host's control socket and runs one JSON request at a time over it, blocking the
 * calling thread. Connecting uses plain system calls with a send time-out, checks who serves the
 * socket, and then hands the descriptor to an asio socket inside State. Each call starts a
 * coroutine on State's io_context and runs that context until the answer is in or the limit
 * passes. A call that runs out of time closes the socket and marks the connection, so later calls
 * are refused.
 */
#include "host/control/control_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "host/control/control_line_reader.h"
#include "platform/link_folder.h"
#include "platform/peer_identity.h"
#include "platform/unique_fd.h"

namespace pellora::control {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// While the server's backlog is full, a connect waits for room at most this long at a time.
constexpr std::chrono::milliseconds kBusySlice{1000};

using CallResult = Expected<nlohmann::json, ControlClientError>;

// Splits milliseconds into the two fields of a timeval: 1500 becomes 1 s and 500000 µs. A time-out
// of zero means that sends, and connect with them, wait without limit.
void set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string control_client_error_text(const ControlClientError& error) {
  using Kind = ControlClientError::Kind;
  switch (error.kind) {
    case Kind::NotRunning: return "the Pellora host is not running";
    case Kind::NotTrusted: return fmt::format("the control pipe is not trusted: {}", error.detail);
    case Kind::TimedOut: return "the Pellora host did not answer in time";
    case Kind::Io: return fmt::format("the control pipe failed: {}", error.detail);
    case Kind::UnexpectedAnswer: return fmt::format("unexpected answer: {}", error.detail);
    case Kind::Host: return error.host.message;
  }
  return error.detail;
}

// The order of the members matters: the reader refers to the socket and the socket to io, so each
// must be built after, and destroyed before, what it uses. Holding the state behind a pointer
// keeps these references good when a ControlClient is moved.
struct ControlClient::State {
  asio::io_context io{1};
  stream_protocol::socket socket{io};
  ControlLineReader reader{socket};
  std::uint64_t next_id = 1;
  pid_t server_pid = 0;
  std::shared_ptr<const platform::PidFd> server_process;
  bool timed_out = false;
};

ControlClient::ControlClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
ControlClient::ControlClient(ControlClient&&) noexcept = default;
ControlClient& ControlClient::operator=(ControlClient&&) noexcept = default;
ControlClient::~ControlClient() = default;

pid_t ControlClient::server_pid() const { return state_->server_pid; }

std::shared_ptr<const platform::PidFd> ControlClient::server_process() const {
  return state_->server_process;
}

Expected<ControlClient, ControlClientError> control_client_connect(std::string_view pipe_name,
                                                                   std::chrono::milliseconds limit) {
  auto path = platform::link_socket_path(pipe_name);
  if (!path) return unexpected(ControlClientError::io(std::move(path).error()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());  // length checked by link_socket_path
  // The length counts the path's closing zero byte, which the zeroed addr supplies.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);

  const auto deadline = Clock::now() + limit;
  platform::UniqueFd fd;
  for (;;) {
    // Each round uses a fresh socket; reset closes the one from the failed attempt.
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(ControlClientError::io(std::strerror(errno)));
    // A full backlog makes connect wait for room, up to the send time-out.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With 2500 ms left the attempt waits up to 1000 ms, with 400 ms left up to 400. The lower
    // bound of 1 ms matters once the deadline is past, because zero would switch the time-out off.
    set_send_timeout(fd.get(), std::clamp(remaining, std::chrono::milliseconds(1), kBusySlice));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) break;
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) {
      return unexpected(ControlClientError::not_running());
    }
    // EAGAIN means the backlog stayed full for the whole slice, and EINTR that a signal cut the
    // wait short; both lead to another attempt.
    if (err != EAGAIN && err != EINTR) return unexpected(ControlClientError::io(std::strerror(err)));
    // The deadline is tested after the attempt, so even a limit of zero gets one try.
    if (Clock::now() >= deadline) return unexpected(ControlClientError::timed_out());
  }
  set_send_timeout(fd.get(), std::chrono::milliseconds(0));

  // The server is identified before anything is sent, so no request reaches a process of another
  // user.
  auto peer = platform::peer_identity_of_socket(fd.get());
  if (!peer) {
    return unexpected(ControlClientError::not_trusted("could not identify the pipe's server"));
  }
  if (!peer->uid) {
    return unexpected(
        ControlClientError::not_trusted(fmt::format("pid {} runs as an unknown user", peer->pid)));
  }
  if (*peer->uid != ::geteuid()) {
    return unexpected(ControlClientError::not_trusted(
        fmt::format("pid {} runs as uid {}", peer->pid, *peer->uid)));
  }

  auto state = std::make_unique<ControlClient::State>();
  boost::system::error_code ec;
  // The descriptor stays with fd until the asio socket has taken it: on failure fd closes it, and
  // after success the release keeps it from being closed twice.
  state->socket.assign(stream_protocol(), fd.get(), ec);
  if (ec) return unexpected(ControlClientError::io(ec.message()));
  fd.release();
  state->server_pid = peer->pid;
  if (peer->pidfd) {
    state->server_process = std::make_shared<const platform::PidFd>(std::move(peer->pidfd));
  }
  return ControlClient(std::move(state));
}

namespace {

// Writes the request and reads up to its response.
asio::awaitable<void> call_steps(stream_protocol::socket& socket, ControlLineReader& reader,
                                 const std::string& line, std::uint64_t id,
                                 std::optional<CallResult>& out) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out = unexpected(ControlClientError::io(ec.message()));
    co_return;
  }
  for (;;) {
    auto read = co_await reader.read_line();
    if (!read) {
      out = unexpected(ControlClientError::io(read.error().message));
      co_return;
    }
    // The read succeeded but holds no line: the stream has ended.
    if (!*read) {
      out = unexpected(ControlClientError::io("the host closed the pipe before answering"));
      co_return;
    }
    auto parsed = control_server_line_parse(**read);
    if (!parsed) {
      out = unexpected(ControlClientError::unexpected_answer(std::move(parsed).error()));
      co_return;
    }
    // An event with another id does not match here and ends in the error below the response case,
    // as does a response with another id.
    if (const auto* event = std::get_if<Event>(&*parsed); event != nullptr && event->id == id) {
      continue;  // this call has no use for events
    }
    if (auto* response = std::get_if<Response>(&*parsed);
        response != nullptr && response->id == id) {
      if (response->ok) {
        out = CallResult(response->result ? std::move(*response->result) : nlohmann::json());
      } else if (response->error) {
        out = unexpected(ControlClientError::host_error(std::move(*response->error)));
      } else {
        out = unexpected(
            ControlClientError::host_error(OpError{kErrFailed, "the host gave no reason"}));
      }
      co_return;
    }
    out = unexpected(ControlClientError::unexpected_answer(
        fmt::format("a line for another request: {}", control_server_line_debug(*parsed))));
    co_return;
  }
}

}  // namespace

Expected<nlohmann::json, ControlClientError> control_client_call(ControlClient& client,
                                                                std::string_view op,
                                                                nlohmann::json args,
                                                                std::chrono::milliseconds limit) {
  ControlClient::State& s = *client.state_;
  if (s.timed_out) {
    return unexpected(
        ControlClientError::unexpected_answer("an earlier call on this connection timed out"));
  }
  const std::uint64_t id = s.next_id++;
  const std::string line = control_request_line(id, op, args);

  std::optional<CallResult> out;
  // A finished earlier call leaves the context stopped for lack of work; without restart, run_for
  // would return at once and the call would look timed out.
  s.io.restart();
  // The coroutine holds references to `line` and `out`, so this function must not return before
  // the coroutine has ended.
  asio::co_spawn(s.io, call_steps(s.socket, s.reader, line, id, out), asio::detached);
  s.io.run_for(limit);
  if (out) return std::move(*out);

  // Out of time: the connection is spent. Let the call unwind before its state goes.
  s.timed_out = true;
  boost::system::error_code ignored;
  // Closing makes the pending read or write complete with an error. The coroutine then resumes
  // inside run(), stores an error in `out` that is no longer looked at, and ends, which leaves
  // run() without work.
  s.socket.close(ignored);
  s.io.restart();
  s.io.run();
  return unexpected(ControlClientError::timed_out());
}

}  // namespace pellora::control
