/*
 * Gives the control tests both ends of a socket. Served claims the control socket and runs the
 * real server with its log captured, while Listener is a bare listening socket for tests that play
 * the host. RawClient exchanges plain bytes and lines with either, keeping unread input between
 * calls. The constructors throw when setup fails, so a test never goes on with a half-built
 * helper.
 */
#include "control_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/link_folder.h"

namespace pellora::control::test {

namespace asio = boost::asio;

namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 throw.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

void LogLines::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogLines::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

Served::Served(ControlHandler handler, ControlServerOptions options)
    : log_(std::make_shared<LogLines>()) {
  auto claimed = control_pipe_create_first_instance();
  if (!claimed) throw std::runtime_error(claimed.error());
  // The claim can succeed as a call and still report that the socket is already held, which comes
  // back as another alternative of the variant.
  if (!std::holds_alternative<ControlFirstInstance>(*claimed)) {
    throw std::runtime_error("the control socket is held");
  }
  auto& bundle = std::get<ControlFirstInstance>(*claimed);
  // Copied before the bundle is moved into the server.
  path_ = bundle.claim.path();
  // Replaces any log the caller put in the options. The lambda shares ownership of the lines, so
  // they live as long as the server keeps it.
  options.log = [log = log_](std::string_view line) { log->add(line); };
  server_ = control_server_start(std::move(bundle), std::move(handler), std::move(options));
}

Served::~Served() { server_.stop(); }

RawClient::RawClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const sockaddr_un addr = address_of(path);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may change errno. The close is needed here because a constructor
    // that throws never runs its destructor.
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(fmt::format("could not connect to {}: {}", path, std::strerror(err)));
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as when the destructor follows an explicit one.
  fd_ = -1;
}

// The kernel may take only part of the bytes, so the rest is sent until none is left; false means
// the connection failed.
bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawClient::Read RawClient::read_line(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so input arriving in pieces does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock and the socket, so a line already buffered is returned even with
    // a zero timeout or after the peer closed.
    if (auto lf = pending_.find('\n'); lf != std::string::npos) {
      Read read{Got::Line, pending_.substr(0, lf)};
      pending_.erase(0, lf + 1);
      return read;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {Got::Silent, {}};
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the deadline check above decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64 * 1024];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {Got::Closed, {}};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string RawClient::line(std::chrono::milliseconds timeout) {
  Read read = read_line(timeout);
  // Records a failure but does not stop the test; the caller gets an empty string.
  EXPECT_EQ(read.got, Got::Line) << "no line came";
  return read.line;
}

Listener::Listener(const std::string& path, int backlog) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address_of(path);
  ::unlink(path.c_str());
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, backlog) != 0) {
    throw std::runtime_error(fmt::format("could not listen on {}: {}", path, std::strerror(errno)));
  }
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks until a client comes; the caller owns the returned descriptor, which is -1 on failure.
int Listener::accept_one() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

// Tests the condition first, then every 5ms, without blocking the executor's thread. It has no
// limit of its own, and the condition must outlive the wait because it is held by reference.
asio::awaitable<void> until(const std::function<bool()>& condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!condition()) {
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Inserts op and args_json unescaped, so args_json must already be JSON: 1, "status" and "null"
// give {"v":1,"id":1,"op":"status","args":null} and a line feed.
std::string request(std::uint64_t id, std::string_view op, std::string_view args_json) {
  return fmt::format("{{\"v\":1,\"id\":{},\"op\":\"{}\",\"args\":{}}}\n", id, op, args_json);
}

}  // namespace pellora::control::test
