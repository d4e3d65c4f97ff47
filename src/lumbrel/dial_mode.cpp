/*
 * Connects to a remote node and tunnels local TCP connections to it over streams of that
 * connection. run_dial makes the first connection and writes the status file; in check mode it
 * stops there, otherwise it opens the proxy listener and starts one dial_connection coroutine per
 * accepted socket. Those coroutines share a DialLink, whose current connection may be read or
 * replaced only between lock() and unlock(). A closed connection is replaced lazily, by the next
 * local connection that needs a stream.
 */
#include "lumbrel/dial_mode.h"

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lumbrel/command_line.h"
#include "lumbrel/stream_pump.h"
#include "overlay/notifier.h"

namespace pellora::lumbrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// What every local connection of one run shares: the current connection behind a lock that
// serves waiters in the order they came.
struct DialLink {
  DialLink(asio::any_io_executor ex, overlay::RemoteAddress r, std::shared_ptr<overlay::Endpoint> e,
           std::shared_ptr<overlay::Connection> c)
      : remote(std::move(r)), endpoint(std::move(e)), current(std::move(c)), turn(ex) {}
  overlay::RemoteAddress remote;
  std::shared_ptr<overlay::Endpoint> endpoint;
  std::shared_ptr<overlay::Connection> current;
  // Tickets are handed out from next_ticket, and serving names the one that holds the lock. With
  // next_ticket 3 and serving 1, ticket 1 is inside, ticket 2 waits, and the next caller gets 3.
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  overlay::Notifier turn;

  asio::awaitable<void> lock() {
    auto ticket = next_ticket++;
    while (serving != ticket) co_await turn.wait();
  }
  // Must be called once for each lock(), on early exits too, or later tickets wait forever. A
  // waiter woken out of turn finds that serving is not its number and waits again.
  void unlock() {
    ++serving;
    turn.notify();
  }
};

// Carries one local connection. The lock covers both the reconnect and the opening of the stream,
// so after a drop one coroutine dials and those queued behind it find the fresh connection.
asio::awaitable<void> dial_connection(tcp::socket local, std::shared_ptr<DialLink> link) {
  co_await link->lock();
  if (link->current->closed()) {
    auto fresh = co_await connect_remote(link->endpoint, link->remote, std::chrono::seconds(12));
    // The closed connection stays in place, so the next ticket makes its own attempt of up to 12
    // s. Returning destroys the local socket, which closes it for the client.
    if (!fresh) {
      link->unlock();
      co_return;
    }
    link->current = *fresh;
  }
  // An own reference, because another coroutine may replace link->current once the lock is
  // released.
  auto conn = link->current;
  auto stream = co_await conn->open_bi();
  // Released before the pump, so a long transfer does not hold up other local connections.
  link->unlock();
  if (!stream) co_return;
  // serve_connection takes one byte off a new stream before it connects to its target, so this
  // byte must go ahead of the local data.
  const std::uint8_t preamble = 0x01;
  if (!co_await stream->send.write({&preamble, 1})) co_return;
  co_await pump_streams(std::move(local), std::move(stream->send), std::move(stream->recv));
}

// Binds the proxy listener on the first address of the text that works.
asio::awaitable<Expected<tcp::acceptor>> open_proxy_listener(const std::string& text) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> candidates;
  if (auto ep = parse_socket_address(text)) {
    candidates.push_back(*ep);
  } else {
    // The last colon splits host from port: "localhost:8080" gives "localhost" and "8080".
    auto colon = text.rfind(':');
    if (colon == std::string::npos) co_return unexpected(fmt::format("proxy listener: {}", "invalid address"));
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(text.substr(0, colon), text.substr(colon + 1),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(fmt::format("proxy listener: {}", ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
    if (candidates.empty()) co_return unexpected("proxy listener: could not resolve to any address");
  }
  std::string last;
  for (const auto& ep : candidates) {
    // A new acceptor for each candidate; one that failed halfway is closed by its destructor.
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure of this
    // candidate.
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) co_return std::move(acceptor);
    // When no candidate works, the caller sees the error of the last one tried.
    last = ec.message();
  }
  co_return unexpected(fmt::format("proxy listener: {}", last));
}

std::string address_text(const tcp::endpoint& ep) {
  // IPv6 needs the brackets to set the port apart, as in [::1]:8080.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// The order of the loops is the priority: a relay that failed with an error text decides the code
// even if another relay is connected. With no such failure, one connected relay shows that the
// network works, so the remote host is blamed.
int classify_dial_failure(const std::vector<overlay::RelayState>& relays) {
  for (const auto& r : relays) {
    if (r.kind == overlay::RelayState::failed && !r.error.empty()) return relay_denied;
  }
  for (const auto& r : relays) {
    if (r.kind == overlay::RelayState::connected) return remote_host_unavailable;
  }
  return network_unavailable;
}

asio::awaitable<Expected<std::shared_ptr<overlay::Connection>>> connect_remote(
    std::shared_ptr<overlay::Endpoint> endpoint, overlay::RemoteAddress remote, std::chrono::seconds limit) {
  auto began = std::chrono::steady_clock::now();
  auto conn = co_await endpoint->connect(std::move(remote), kGateAlpn, limit);
  if (conn) co_return conn;
  // The time-out is recognised by elapsed time, not by the error. With a 12 s limit, a failure
  // after 3 s keeps the transport's text and one after 12 s gets this message.
  if (std::chrono::steady_clock::now() - began >= limit) {
    co_return unexpected(fmt::format("the desktop did not answer within {}s", limit.count()));
  }
  co_return unexpected(conn.error());
}

asio::awaitable<Status<>> run_dial(std::shared_ptr<overlay::Endpoint> endpoint, DialMode mode,
                                   overlay::RemoteAddress remote, std::filesystem::path folder,
                                   OverlayNodeStartup startup,
                                   std::chrono::steady_clock::time_point start) {
  auto ex = co_await asio::this_coro::executor;
  auto id = overlay::endpoint_id_text(endpoint->key().public_key);
  auto first = co_await connect_remote(endpoint, remote, std::chrono::seconds(mode.check ? 6 : 12));
  if (!first) {
    write_status_file(folder, status_error_fields(id, classify_dial_failure(endpoint->relays()), first.error()));
    co_return unexpected(first.error());
  }
  // Counted from the start of the process, so it includes loading the key and binding the
  // endpoint.
  startup.remoteMs = ms_since(start);
  startup.direct = (*first)->is_direct();
  OverlayNodeStatus status;
  status.endpointId = id;
  for (const auto& r : endpoint->relays()) {
    if (r.kind == overlay::RelayState::connected) {
      status.homeRelay = r.url;
      break;
    }
  }
  status.startup = startup;
  if (mode.check) {
    write_status_file(folder, status);
    (*first)->close(0, "checked");
    co_return Ok{};
  }
  auto listener = co_await open_proxy_listener(mode.proxy_listen);
  if (!listener) co_return unexpected(listener.error());
  status.proxyAddress = address_text(listener->local_endpoint());
  // Written after the listener is bound, so a reader that finds proxyAddress can connect to it at
  // once.
  write_status_file(folder, status);

  auto link = std::make_shared<DialLink>(ex, remote, endpoint, *first);
  for (;;) {
    boost::system::error_code ec;
    auto local = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      int e = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
        // A passing shortage: wait a moment and accept again rather than drop every connection.
        asio::steady_timer pause(ex, std::chrono::milliseconds(250));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      break;
    }
    // The result is ignored, as a connection without this option still works.
    local.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ex, dial_connection(std::move(local), link), asio::detached);
  }
  co_return Ok{};
}

}  // namespace pellora::lumbrel
