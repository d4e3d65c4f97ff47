#pragma once
// Loopback helpers for end-to-end node tests: an echo service on its own thread that passes the
// client's half-close back, and a blocking client that pushes bytes through an address while it
// reads the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pellora::lumbrel::test {

// A listening socket on 127.0.0.1 at a port the system picks; the descriptor and the port.
inline std::pair<int, std::uint16_t> loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

class EchoService {
 public:
  EchoService() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoService() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections_;
      boost::asio::co_spawn(io_, echo(std::move(s)), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> echo(tcp::socket s) {
    std::vector<char> buf(65536);
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || n == 0) break;
      co_await boost::asio::async_write(s, boost::asio::buffer(buf.data(), n),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// "a.b.c.d:port" or "[v6]:port" to a connected blocking TCP socket; -1 on failure.
inline int connect_to(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!host.empty() && host.front() == '[') {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sin6->sin6_addr) != 1) return -1;
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return -1;
    len = sizeof *sin;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Bytes that show where a piece went missing or moved: each 4-byte word is its own offset.
inline std::string numbered_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t word = static_cast<std::uint32_t>(i / 4);
    out[i] = static_cast<char>(word >> (8 * (i % 4)));
  }
  return out;
}

// Writes `payload` to the address on one thread while it reads on this one; the client then
// half-closes and reads until the end or until `limit_ms` passes without progress. Gives what came
// back.
inline std::string echo_through(const std::string& address, const std::string& payload, int limit_ms = 30000) {
  int fd = connect_to(address);
  if (fd < 0) return "<no connection>";
  std::thread writer([fd, &payload] {
    std::size_t at = 0;
    while (at < payload.size()) {
      auto n = ::send(fd, payload.data() + at, payload.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string back;
  std::vector<char> buf(65536);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) break;  // no progress within the limit: give up
    auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    back.append(buf.data(), static_cast<std::size_t>(n));
  }
  // A stalled writer is released by closing the socket under it.
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return back;
}

}  // namespace pellora::lumbrel::test
