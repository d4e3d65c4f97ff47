#pragma once
// The node's endpoint: its key, its direct listener, the connections it accepts and the ones it
// dials, and the observable list of its relay connections.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "overlay/clock.h"
#include "overlay/endpoint_types.h"
#include "overlay/node_keys.h"
#include "overlay/notifier.h"
#include "overlay/secure_channel.h"
#include "platform/expected.h"

namespace pellora::overlay {

// Where a remote node may be reached.
struct RemoteAddress {
  Key32 id{};
  std::vector<std::string> relay_urls;
  std::vector<boost::asio::ip::tcp::endpoint> direct;
};

// How long a dialer waits for a direct handshake once the relayed one is done.
inline constexpr std::chrono::milliseconds kDirectUpgradeLimit{500};

struct EndpointOptions {
  std::vector<std::string> alpns;  // accepted protocol names; none: accepts nothing
  bool relay_only = false;         // no direct paths
  std::vector<std::string> relay_urls;     // the node's own relays, registered at bind
  std::optional<std::string> relay_token;  // presented to the node's own relays only
  // The direct addresses to advertise in place of the interfaces' (a test on loopback sets it).
  std::optional<std::vector<boost::asio::ip::tcp::endpoint>> advertise;
  // Public discovery: a serving node stores its signed record on its relays, and a dialer given
  // only an id asks its relays for the record.
  bool discovery = false;
  // The only name servers to ask for relay host names (empty: the system's configuration).
  std::vector<boost::asio::ip::address> name_servers;
  // The connections an accepting node holds at once, from one peer id and in all; one more is
  // refused in the handshake. A device keeps one connection, and for a moment a second while a
  // direct path replaces a relayed one; one that moved between networks leaves its old connection
  // until keep-alive gives it up (45 s).
  std::size_t max_connections_per_peer = 8;
  std::size_t max_connections = 64;
};

class RelayClient;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> create(boost::asio::any_io_executor ex, NodeKey key,
                                          EndpointOptions options,
                                          const SteadyClock& clock = system_steady_clock());

  // Opens the direct listener on [::]:0 when the node accepts connections and may go direct.
  Status<> bind();
  const NodeKey& key() const { return key_; }
  std::optional<std::uint16_t> direct_port() const { return port_; }
  // The direct addresses told to peers: every interface address but loopback and link-local.
  std::vector<boost::asio::ip::tcp::endpoint> advertised_addresses() const;

  // Direct addresses first, then the relays; a relayed handshake is followed by a short try for
  // a direct path to the addresses the remote advertised (not when either side is relay-only).
  boost::asio::awaitable<Expected<std::shared_ptr<Connection>>> connect(
      RemoteAddress remote, std::string alpn, std::chrono::steady_clock::duration limit);
  // The next accepted connection; null once the endpoint is closed.
  boost::asio::awaitable<std::shared_ptr<Connection>> accept();

  void close();
  bool is_closed() const { return closed_; }

  std::vector<RelayState> relays() const;
  boost::asio::awaitable<void> relays_changed() { return relays_changed_.wait(); }
  // The local network changed: the advertised addresses are read again, failed relays are
  // dialled now, and a connected relay that stays silent after a ping is dialled again.
  void network_changed();

 private:
  Endpoint(boost::asio::any_io_executor ex, NodeKey key, EndpointOptions options,
           const SteadyClock& clock);
  std::vector<boost::asio::ip::tcp::endpoint> advertised_now() const;
  void publish_record();
  boost::asio::awaitable<Status<>> discover(RemoteAddress& remote,
                                            std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<void> accept_loop();
  AcceptPolicy accept_policy();
  // Counts the connection among the accepted ones, or says why it is refused.
  std::optional<std::string> admit(const std::shared_ptr<Connection>& conn);
  void remember(const std::shared_ptr<Connection>& conn);
  boost::asio::awaitable<void> handshake(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> accept_relayed(std::shared_ptr<Carrier> carrier);
  std::shared_ptr<RelayClient> relay_client(const std::string& url, bool own);
  boost::asio::awaitable<Expected<std::shared_ptr<Connection>>> dial_direct(
      boost::asio::ip::tcp::endpoint addr, Key32 remote_id, std::string alpn,
      std::chrono::steady_clock::time_point deadline);
  // After a relayed handshake: a fresh handshake over TCP to the remote's advertised addresses;
  // one done in time replaces the relayed connection, which closes with (0, "direct path").
  boost::asio::awaitable<std::shared_ptr<Connection>> upgrade_to_direct(
      std::shared_ptr<Connection> relayed, std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<Expected<std::shared_ptr<Connection>>> connect_relayed(
      const RemoteAddress& remote, const std::string& alpn,
      std::chrono::steady_clock::time_point deadline);

  boost::asio::any_io_executor ex_;
  NodeKey key_;
  EndpointOptions options_;
  const SteadyClock& clock_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<std::uint16_t> port_;
  std::vector<boost::asio::ip::tcp::endpoint> advertised_;
  std::deque<std::shared_ptr<Connection>> accepted_;
  std::vector<std::weak_ptr<Connection>> live_;  // closed with the endpoint
  std::vector<std::weak_ptr<Connection>> served_;  // accepted and counted against the caps
  std::shared_ptr<ReplayGuard> replays_ = std::make_shared<ReplayGuard>();
  Notifier accepted_changed_;
  std::vector<std::shared_ptr<RelayClient>> relay_clients_;  // own ones first
  Notifier relays_changed_;
  bool closed_ = false;
};

// The interface addresses a node may advertise (not loopback, not link-local), with `port`.
std::vector<boost::asio::ip::tcp::endpoint> interface_addresses(std::uint16_t port);

}  // namespace pellora::overlay
