#pragma once
// The relay carrier: one shared WebSocket-over-TLS connection per relay URL, registered under the
// node's id, and on it one route per (peer id, connection tag). The client redials a lost relay
// after 1 s, doubling to 30 s while it keeps failing; a relay that answers 401 or 403 is reported
// with that status. After a network change a connected relay is pinged, and one that stays silent
// for 3 s is dialled again at once.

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

namespace pellora::overlay {

class RelayClient;

// How long a relay may stay silent after a ping before its connection counts as lost.
inline constexpr std::chrono::seconds kRelaySilenceLimit{3};

// One route through a relay, seen as a carrier.
class RelayCarrier : public Carrier, public std::enable_shared_from_this<RelayCarrier> {
 public:
  RelayCarrier(std::shared_ptr<RelayClient> client, Key32 peer, std::uint64_t tag)
      : client_(std::move(client)), peer_(peer), tag_(tag) {}
  ~RelayCarrier() override;
  void start(OnRecord on_record, OnClosed on_closed) override;
  void send_record(std::vector<std::uint8_t> record) override;
  std::string_view kind() const override { return "relay"; }
  void close() override;

  // From the client.
  void deliver(std::vector<std::uint8_t> record);
  void end(std::string reason);

 private:
  std::shared_ptr<RelayClient> client_;
  Key32 peer_;
  std::uint64_t tag_;
  OnRecord on_record_;
  OnClosed on_closed_;
  std::vector<std::vector<std::uint8_t>> early_;
  bool ended_ = false;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // A route the relay opened towards us: the endpoint decides what to do with it.
  using OnIncoming = std::function<void(std::shared_ptr<RelayCarrier>)>;

  RelayClient(boost::asio::any_io_executor ex, std::string url, const NodeKey& key,
              std::optional<std::string> token, std::function<void()> on_change, OnIncoming on_incoming);
  ~RelayClient();

  // Name servers for the relay's host name (empty: the system's).
  void set_name_servers(std::vector<boost::asio::ip::address> servers) { name_servers_ = std::move(servers); }
  void start();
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
  void send(const Key32& peer, std::uint64_t tag, std::vector<std::uint8_t> record);
  void forget(const Key32& peer, std::uint64_t tag);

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
  std::deque<std::vector<std::uint8_t>> out_;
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
