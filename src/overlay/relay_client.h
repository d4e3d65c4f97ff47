#pragma once
// The relay carrier: one shared WebSocket-over-TLS connection per relay URL, registered under the
// node's id, and on it one route per (peer id, connection tag). The client redials a lost relay
// after 1 s, doubling to 30 s while it keeps failing; a relay that answers 401 or 403 is reported
// with that status. After a network change a connected relay is pinged, and one that stays silent
// for 3 s is dialled again at once.
//
// Each route keeps the backlog rule of the direct carrier: what it has queued for the relay is
// counted until written, and past the bound the records that arrive on the route wait (up to as
// much again) instead of being answered; a route past the bound for the grace is ended.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "overlay/carrier.h"
#include "overlay/endpoint_types.h"
#include "overlay/node_keys.h"
#include "overlay/notifier.h"
#include "overlay/send_backlog.h"

namespace pellora::overlay {

class RelayCarrier;

// What a route needs of the relay connection under it.
class RouteLink {
 public:
  virtual ~RouteLink() = default;
  // Queues a record of `route` for the relay; false when there is no relay connection to take it.
  // The route hears of `cost` again once the message is written.
  virtual bool send(const Key32& peer, std::uint64_t tag, std::vector<std::uint8_t> record,
                    std::weak_ptr<RelayCarrier> route, std::size_t cost) = 0;
  virtual void forget(const Key32& peer, std::uint64_t tag) = 0;
  virtual const boost::asio::any_io_executor& executor() const = 0;
};

// How long a relay may stay silent after a ping before its connection counts as lost.
inline constexpr std::chrono::seconds kRelaySilenceLimit{3};
// How long a stopped client lets its queued messages leave before it closes the relay connection.
inline constexpr std::chrono::milliseconds kRelayFlushLimit{250};

// One route through a relay, seen as a carrier.
class RelayCarrier : public Carrier, public std::enable_shared_from_this<RelayCarrier> {
 public:
  RelayCarrier(std::shared_ptr<RouteLink> link, Key32 peer, std::uint64_t tag, BacklogLimits limits = {});
  ~RelayCarrier() override;
  void start(OnRecord on_record, OnClosed on_closed) override;
  void send_record(std::vector<std::uint8_t> record) override;
  std::string_view kind() const override { return "relay"; }
  void close() override;

  // From the client.
  void deliver(std::vector<std::uint8_t> record);
  // A message of this route that cost `cost` has been written to the relay.
  void sent(std::size_t cost);
  void end(std::string reason);

 private:
  void deliver_held();
  void watch_backlog();

  std::shared_ptr<RouteLink> link_;
  Key32 peer_;
  std::uint64_t tag_;
  OnRecord on_record_;
  OnClosed on_closed_;
  SendBacklog backlog_;
  // Records not handed on yet: before start(), or while the backlog is past its bound.
  std::deque<std::vector<std::uint8_t>> held_;
  std::size_t held_bytes_ = 0;
  boost::asio::steady_timer stall_;
  bool ended_ = false;
};

class RelayClient : public RouteLink, public std::enable_shared_from_this<RelayClient> {
 public:
  // A route the relay opened towards us: the endpoint decides what to do with it.
  using OnIncoming = std::function<void(std::shared_ptr<RelayCarrier>)>;

  RelayClient(boost::asio::any_io_executor ex, std::string url, const NodeKey& key,
              std::optional<std::string> token, std::function<void()> on_change, OnIncoming on_incoming);
  ~RelayClient() override;

  // Name servers for the relay's host name (empty: the system's).
  void set_name_servers(std::vector<boost::asio::ip::address> servers) { name_servers_ = std::move(servers); }
  void start();
  // Ends the relay connection once what is queued has left (kRelayFlushLimit at most).
  void stop();
  // Drop the current connection and dial again now (network change or silence).
  void redial();
  // The network may have changed under a connected relay: ping it, and dial again at once when
  // nothing at all arrives from it within kRelaySilenceLimit.
  void probe();
  RelayState state() const { return state_; }
  const std::string& url() const { return url_; }

  // Stores the node's signed discovery record on the relay, now and after every registration.
  void publish(std::vector<std::uint8_t> record);
  // The discovery record the relay holds for `id`; empty when it holds none or does not answer
  // by the deadline.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> lookup(
      Key32 id, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<RelayCarrier> open_route(const Key32& peer, std::uint64_t tag);
  bool send(const Key32& peer, std::uint64_t tag, std::vector<std::uint8_t> record,
            std::weak_ptr<RelayCarrier> route, std::size_t cost) override;
  void forget(const Key32& peer, std::uint64_t tag) override;
  const boost::asio::any_io_executor& executor() const override { return ex_; }

 private:
  struct Session;
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<std::string> session_once(bool& refused);
  void set_state(RelayState s);

  boost::asio::any_io_executor ex_;
  std::string url_;
  NodeKey key_;
  std::optional<std::string> token_;
  std::function<void()> on_change_;
  OnIncoming on_incoming_;
  RelayState state_;
  std::map<std::pair<Key32, std::uint64_t>, std::weak_ptr<RelayCarrier>> routes_;
  struct Outgoing {
    std::vector<std::uint8_t> message;
    std::weak_ptr<RelayCarrier> route;  // the route whose record it carries, if any
    std::size_t cost = 0;
  };
  std::deque<Outgoing> out_;
  Notifier out_changed_;
  std::optional<std::vector<std::uint8_t>> published_;
  std::map<std::uint64_t, std::optional<std::vector<std::uint8_t>>> lookups_;  // by request tag
  Notifier progress_;  // state changes and answers to lookups
  boost::asio::steady_timer backoff_;
  std::shared_ptr<Session> session_;
  std::vector<boost::asio::ip::address> name_servers_;
  bool stopped_ = false;
  bool dial_now_ = false;  // the next dial skips the back-off (a silent relay was dropped)
};

}  // namespace pellora::overlay
