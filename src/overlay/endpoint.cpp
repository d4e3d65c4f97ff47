/*
 * Opens connections to other nodes and takes theirs, over direct TCP or through relays. Incoming
 * carriers from the listener and from relay clients pass the same handshake and admission policy,
 * then queue in accepted_ for accept(). connect() looks up a missing address, tries direct
 * endpoints, then a relay, and tries to swap a relayed connection for a direct one. The coroutines
 * share these lists without locks and keep the endpoint alive while suspended, so the accepting
 * ones check closed_ again after a wait.
 */
#include "overlay/endpoint.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sodium.h>

#include "overlay/discovery_record.h"
#include "overlay/relay_client.h"
#include "overlay/tcp_carrier.h"

namespace pellora::overlay {

namespace asio = boost::asio;
using asio::ip::tcp;

// Addresses of this machine worth telling other nodes, each with the given port. Interfaces that
// are down, loopback and link-local addresses are left out; a failed query gives an empty list.
std::vector<tcp::endpoint> interface_addresses(std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      if (a.is_loopback() || (a.to_uint() >> 16) == 0xa9fe) continue;  // 169.254/16
      out.emplace_back(a, port);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_loopback() || a.is_link_local() || a.is_v4_mapped()) continue;
      out.emplace_back(a, port);
    }
  }
  freeifaddrs(list);
  return out;
}

std::shared_ptr<Endpoint> Endpoint::create(asio::any_io_executor ex, NodeKey key,
                                           EndpointOptions options, const SteadyClock& clock) {
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(ex), std::move(key), std::move(options), clock));
}

Endpoint::Endpoint(asio::any_io_executor ex, NodeKey key, EndpointOptions options,
                   const SteadyClock& clock)
    : ex_(ex),
      key_(std::move(key)),
      options_(std::move(options)),
      clock_(clock),
      accepted_changed_(ex),
      relays_changed_(ex) {}

// Keeps one client per URL, compared as text. `own` counts just when the client is made: a later
// call with the same URL gets the existing client, token setting included.
std::shared_ptr<RelayClient> Endpoint::relay_client(const std::string& url, bool own) {
  for (auto& c : relay_clients_) {
    if (c->url() == url) return c;
  }
  // The endpoint owns its clients and they hold these callbacks, so a shared pointer here would be
  // a cycle that keeps both alive.
  std::weak_ptr<Endpoint> weak = shared_from_this();
  // The token goes only to the node's own relays.
  auto client = std::make_shared<RelayClient>(
      ex_, url, key_, own ? options_.relay_token : std::nullopt,
      [weak] {
        if (auto self = weak.lock()) self->relays_changed_.notify();
      },
      [weak](std::shared_ptr<RelayCarrier> carrier) {
        auto self = weak.lock();
        if (!self || self->closed_ || self->options_.alpns.empty()) {
          carrier->close();
          return;
        }
        asio::co_spawn(self->ex_, self->accept_relayed(carrier), asio::detached);
      });
  client->set_name_servers(options_.name_servers);
  relay_clients_.push_back(client);
  client->start();
  relays_changed_.notify();
  return client;
}

std::vector<RelayState> Endpoint::relays() const {
  std::vector<RelayState> out;
  for (const auto& c : relay_clients_) out.push_back(c->state());
  return out;
}

// Built anew for each incoming connection, so it carries the addresses advertised at that moment.
// The hook holds a weak pointer and refuses once the endpoint is gone.
AcceptPolicy Endpoint::accept_policy() {
  std::weak_ptr<Endpoint> weak = shared_from_this();
  return AcceptPolicy{options_.alpns, advertised_, replays_,
                      [weak](const std::shared_ptr<Connection>& conn) -> std::optional<std::string> {
                        auto self = weak.lock();
                        if (!self) return "the node is shutting down";
                        return self->admit(conn);
                      }};
}

// Gives the reason for a refusal, or nothing when the connection is admitted. Closed connections
// are dropped first so they don't use up the limits. The new one is not yet counted: with a
// per-peer limit of 4 and 3 open, it passes as the fourth, and the next is refused.
std::optional<std::string> Endpoint::admit(const std::shared_ptr<Connection>& conn) {
  std::erase_if(served_, [](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return !c || !c->is_open();
  });
  if (served_.size() >= options_.max_connections) return "the node holds too many connections";
  auto same = std::count_if(served_.begin(), served_.end(), [&](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return c && c->remote_id() == conn->remote_id();
  });
  if (static_cast<std::size_t>(same) >= options_.max_connections_per_peer) {
    return "this peer holds too many connections";
  }
  served_.push_back(conn);
  return std::nullopt;
}

// live_ covers dialed and accepted connections and is what close() goes through, while served_
// holds the admitted ones for the limits. The weak pointers leave ownership with the users of a
// connection.
void Endpoint::remember(const std::shared_ptr<Connection>& conn) {
  std::erase_if(live_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
  live_.push_back(conn);
}

asio::awaitable<void> Endpoint::accept_relayed(std::shared_ptr<Carrier> carrier) {
  auto self = shared_from_this();
  auto conn = co_await Connection::accept(std::move(carrier), key_, accept_policy(), kFirstRecordLimit, clock_);
  // The endpoint may have closed during the handshake; queueing now would put a connection into a
  // list close() has already emptied.
  if (!conn || closed_) co_return;
  remember(*conn);
  accepted_.push_back(std::move(*conn));
  accepted_changed_.notify();
}

// Tries until the deadline, since relays may still be connecting and the remote may not have
// registered yet. Each round picks the first connected relay in the remote's order.
asio::awaitable<Expected<std::shared_ptr<Connection>>> Endpoint::connect_relayed(
    const RemoteAddress& remote, const std::string& alpn, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<RelayClient>> via;
  for (const auto& url : remote.relay_urls) {
    bool own = std::find(options_.relay_urls.begin(), options_.relay_urls.end(), url) != options_.relay_urls.end();
    via.push_back(relay_client(url, own));
  }
  std::string last_error = "no relay could be reached";
  asio::steady_timer pause(ex_);
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    std::shared_ptr<RelayClient> relay;
    for (auto& c : via) {
      if (c->state().kind == RelayState::connected) {
        relay = c;
        break;
      }
    }
    auto wait = std::chrono::milliseconds(100);
    if (relay) {
      std::uint64_t tag = 0;
      randombytes_buf(&tag, sizeof tag);
      auto conn = co_await Connection::dial(relay->open_route(remote.id, tag), key_, remote.id, alpn,
                                            deadline - std::chrono::steady_clock::now(), clock_);
      if (conn) {
        remember(*conn);
        co_return std::move(*conn);
      }
      last_error = conn.error();
      // A refusal ends the retries at once. It is recognised by its wording, so this text must
      // match the error that Connection::dial returns.
      if (last_error.find("refused the connection") != std::string::npos) co_return unexpected(last_error);
      // No route yet (the remote is not registered): ask again in a second.
      wait = std::chrono::milliseconds(1000);
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The pause is cut to the time left: with 300 ms to go, a wait of 1000 ms becomes 300 ms.
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(wait, left));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return unexpected(last_error);
}

void Endpoint::publish_record() {
  if (!options_.discovery || options_.alpns.empty()) return;
  DiscoveryRecord record;
  // Wall-clock milliseconds make a later record outrank an earlier one, even across a restart, as
  // long as the clock is not set back.
  record.sequence = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  record.relay_urls = options_.relay_urls;
  record.addresses = advertised_;
  auto bytes = sign_discovery_record(key_, record);
  for (auto& c : relay_clients_) {
    // relay_clients_ also holds clients opened for other nodes' relays; the record goes to the
    // configured ones.
    if (std::find(options_.relay_urls.begin(), options_.relay_urls.end(), c->url()) != options_.relay_urls.end()) {
      c->publish(bytes);
    }
  }
}

// Asks the configured relays in turn under one deadline and takes the first record that passes.
// `remote` is changed on success alone.
asio::awaitable<Status<>> Endpoint::discover(RemoteAddress& remote, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  for (const auto& url : options_.relay_urls) {
    auto found = co_await relay_client(url, true)->lookup(remote.id, deadline);
    if (!found) continue;
    // The relay is only a store: the record counts only when the id itself signed it.
    auto record = open_discovery_record(*found);
    // Any node can sign a valid record for its own id, so the id must also be the one asked for.
    if (!record || record->id != remote.id) continue;
    remote.relay_urls = record->relay_urls;
    remote.direct = record->addresses;
    co_return Ok{};
  }
  co_return unexpected(std::string("no relay knows the remote's address"));
}

// Starts the clients for the configured relays, then the listener, unless the endpoint just dials
// or is relay-only. With a listener, the record is published after advertised_ is filled, or it
// would go out without the direct addresses.
Status<> Endpoint::bind() {
  for (const auto& url : options_.relay_urls) relay_client(url, true);
  if (options_.alpns.empty() || options_.relay_only) {
    publish_record();
    return Ok{};
  }
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex_);
  // Port 0 lets the system choose; the number is read back below. Turning v6_only off before bind
  // lets the one socket take IPv4 connections too.
  tcp::endpoint any(asio::ip::address_v6::any(), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(any, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return unexpected(fmt::format("the direct listener could not open: {}", ec.message()));
  port_ = acceptor.local_endpoint().port();
  acceptor_.emplace(std::move(acceptor));
  advertised_ = advertised_now();
  publish_record();
  // The loop holds the endpoint alive from here on, so letting go of the last outside pointer does
  // not stop it; close() does.
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self] { return self->accept_loop(); }, asio::detached);
  return Ok{};
}

std::vector<tcp::endpoint> Endpoint::advertised_addresses() const { return advertised_; }

// Needs port_ set, so call it after the listener is bound. Configured addresses keep their host
// part and get the listener's port.
std::vector<tcp::endpoint> Endpoint::advertised_now() const {
  if (options_.advertise) {
    auto out = *options_.advertise;
    for (auto& ep : out) ep.port(*port_);
    return out;
  }
  return interface_addresses(*port_);
}

void Endpoint::network_changed() {
  if (port_) advertised_ = advertised_now();
  publish_record();
  // Failed relays are tried again at once; connected ones must answer a ping in time.
  for (auto& c : relay_clients_) {
    if (c->state().kind == RelayState::failed) c->redial();
    else if (c->state().kind == RelayState::connected) c->probe();
  }
  relays_changed_.notify();
}

asio::awaitable<void> Endpoint::accept_loop() {
  auto self = shared_from_this();
  while (!closed_ && acceptor_) {
    boost::system::error_code ec;
    auto socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // close() ends the pending accept with an error, so closed_ is checked before ec; otherwise
    // shutdown would look like a shortage.
    if (closed_) co_return;
    if (ec) {
      // A passing shortage of descriptors or memory: wait a moment and accept again.
      asio::steady_timer pause(ex_, std::chrono::milliseconds(250));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(ex_, handshake(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Endpoint::handshake(tcp::socket socket) {
  auto self = shared_from_this();
  auto conn = co_await Connection::accept(TcpCarrier::create(std::move(socket)), key_, accept_policy(),
                                          kFirstRecordLimit, clock_);
  if (!conn || closed_) co_return;
  remember(*conn);
  accepted_.push_back(std::move(*conn));
  accepted_changed_.notify();
}

asio::awaitable<std::shared_ptr<Connection>> Endpoint::accept() {
  auto self = shared_from_this();
  while (!closed_ && accepted_.empty()) co_await accepted_changed_.wait();
  // close() wakes waiters with an empty queue, so this test must come before front(). Null tells
  // the caller that no more will come.
  if (closed_) co_return nullptr;
  auto c = std::move(accepted_.front());
  accepted_.pop_front();
  co_return c;
}

asio::awaitable<Expected<std::shared_ptr<Connection>>> Endpoint::dial_direct(
    tcp::endpoint addr, Key32 remote_id, std::string alpn, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    co_return unexpected(fmt::format("direct connect to {} timed out", addr.address().to_string()));
  }
  auto socket = std::make_shared<tcp::socket>(ex_);
  // The connect is abandoned at the deadline by closing the socket.
  asio::steady_timer guard(ex_, left);
  // cancel() makes a pending handler run with an error, which leaves the socket alone. The handler
  // may outlast the coroutine, hence the shared socket.
  guard.async_wait([socket](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  });
  boost::system::error_code ec;
  co_await socket->async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
  guard.cancel();
  if (ec) {
    co_return unexpected(fmt::format("direct connect to {} failed: {}", addr.address().to_string(), ec.message()));
  }
  auto conn = co_await Connection::dial(TcpCarrier::create(std::move(*socket)), key_, remote_id, alpn,
                                        deadline - std::chrono::steady_clock::now(), clock_);
  if (conn) remember(*conn);
  co_return conn;
}

asio::awaitable<std::shared_ptr<Connection>> Endpoint::upgrade_to_direct(std::shared_ptr<Connection> relayed,
                                                                         std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  const auto& addresses = relayed->remote_addresses();
  if (options_.relay_only || addresses.empty() || closed_) co_return relayed;
  // Every advertised address at once; the first finished handshake wins.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : changed(ex) {}
    std::shared_ptr<Connection> winner;
    std::size_t pending = 0;
    Notifier changed;
  };
  auto race = std::make_shared<Race>(ex_);
  auto until = std::min(deadline, std::chrono::steady_clock::now() + kDirectUpgradeLimit);
  for (const auto& addr : addresses) {
    ++race->pending;
    asio::co_spawn(ex_, [self, race, addr, relayed, until]() -> asio::awaitable<void> {
      auto conn = co_await self->dial_direct(addr, relayed->remote_id(), relayed->alpn(), until);
      --race->pending;
      if (conn) {
        if (race->winner) {
          (*conn)->close(0, "direct path");  // a slower twin of the winner
        } else {
          race->winner = *conn;
        }
      }
      race->changed.notify();
    }, asio::detached);
  }
  // Wakes the wait below at the limit; without it the loop would look at the time only when an
  // attempt ends.
  asio::steady_timer limit(ex_, until);
  limit.async_wait([race](boost::system::error_code ec) {
    if (!ec) race->changed.notify();
  });
  while (!race->winner && race->pending > 0 && std::chrono::steady_clock::now() < until) {
    co_await race->changed.wait();
  }
  limit.cancel();
  if (!race->winner || closed_) co_return relayed;
  // The direct path replaces the relayed connection for good.
  relayed->close(0, "direct path");
  co_return race->winner;
}

// One deadline covers lookup, direct attempts, relay and upgrade, so each step gets what the
// earlier ones left. Lookup runs when discovery is on and the caller gave neither relay nor
// address. Direct addresses are tried one after another, and the first that works is returned.
asio::awaitable<Expected<std::shared_ptr<Connection>>> Endpoint::connect(
    RemoteAddress remote, std::string alpn, std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  if (closed_) co_return unexpected("the endpoint is closed");
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (options_.discovery && remote.relay_urls.empty() && remote.direct.empty()) {
    if (auto found = co_await discover(remote, deadline); !found) co_return unexpected(found.error());
  }
  std::string last_error = "no relay and no direct address lead to the remote";
  if (options_.relay_only) {
    last_error = "no relay leads to the remote";
  } else {
    for (const auto& addr : remote.direct) {
      auto conn = co_await dial_direct(addr, remote.id, alpn, deadline);
      if (conn) co_return std::move(*conn);
      last_error = conn.error();
    }
  }
  if (!remote.relay_urls.empty()) {
    auto relayed = co_await connect_relayed(remote, alpn, deadline);
    if (!relayed) co_return relayed;
    co_return co_await upgrade_to_direct(std::move(*relayed), deadline);
  }
  co_return unexpected(last_error);
}

// closed_ is set first, so callbacks and coroutines that check it during the teardown back out.
// Waiters are notified last, once the queue is empty. A second call does nothing.
void Endpoint::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
  accepted_.clear();
  for (auto& weak : live_) {
    if (auto c = weak.lock()) c->close(0, "the node is shutting down");
  }
  live_.clear();
  for (auto& c : relay_clients_) c->stop();
  accepted_changed_.notify();
  relays_changed_.notify();
}

}  // namespace pellora::overlay
