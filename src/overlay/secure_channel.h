#pragma once
// One overlay connection: the Noise IK handshake over a carrier, then encrypted records that carry
// the multiplexer. The responder's static key is its endpoint id; message 1 carries the ALPN and
// the initiator's Ed25519 key, which must turn into the static key the handshake proved; message 2
// accepts (with the responder's direct addresses) or refuses with a reason. A record that fails
// to decrypt ends the connection.

#include <chrono>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "overlay/carrier.h"
#include "overlay/clock.h"
#include "overlay/mux.h"
#include "overlay/noise_ik.h"
#include "overlay/node_keys.h"
#include "platform/expected.h"

namespace pellora::overlay {

inline constexpr std::string_view kPrologue = "pellora-overlay/1";
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// What a responder decides about a hello.
struct AcceptPolicy {
  std::vector<std::string> alpns;                           // accepted protocol names
  std::vector<boost::asio::ip::tcp::endpoint> addresses;    // advertised direct addresses
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  // Initiator side: reaches the node whose endpoint id is `remote_id`, asking for `alpn`.
  static boost::asio::awaitable<Expected<std::shared_ptr<Connection>>> dial(
      std::shared_ptr<Carrier> carrier, const NodeKey& key, const Key32& remote_id,
      std::string alpn, std::chrono::steady_clock::duration limit,
      const SteadyClock& clock = system_steady_clock());
  // Responder side.
  static boost::asio::awaitable<Expected<std::shared_ptr<Connection>>> accept(
      std::shared_ptr<Carrier> carrier, const NodeKey& key, AcceptPolicy policy,
      std::chrono::steady_clock::duration limit = kHandshakeLimit,
      const SteadyClock& clock = system_steady_clock());

  const Key32& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  bool is_direct() const { return carrier_->kind() == "direct"; }
  // The responder's advertised direct addresses (initiator side).
  const std::vector<boost::asio::ip::tcp::endpoint>& remote_addresses() const { return addresses_; }

  boost::asio::awaitable<Expected<StreamPair, StreamError>> open_bi() { return mux_->open_bi(); }
  boost::asio::awaitable<std::optional<StreamPair>> accept_bi() { return mux_->accept_bi(); }
  void close(std::uint32_t code, std::string reason);
  const std::optional<CloseInfo>& closed() const { return mux_->closed(); }
  boost::asio::awaitable<void> wait_closed() { return mux_->wait_closed(); }

 private:
  Connection(std::shared_ptr<Carrier> carrier, const SteadyClock& clock,
             boost::asio::any_io_executor ex);
  void on_carrier_record(std::vector<std::uint8_t> record);
  void on_carrier_closed(std::string reason);
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> next_handshake_record();
  void arm_deadline(std::chrono::steady_clock::duration limit);
  void go_live(bool initiator, std::pair<CipherState, CipherState> ciphers);
  boost::asio::awaitable<void> keep_alive();

  std::shared_ptr<Carrier> carrier_;
  const SteadyClock& clock_;
  boost::asio::any_io_executor ex_;
  std::vector<std::vector<std::uint8_t>> inbox_;
  Notifier inbox_changed_;
  bool carrier_gone_ = false;
  std::string carrier_reason_;
  std::optional<boost::asio::steady_timer> deadline_;
  bool live_ = false;
  CipherState send_cipher_, recv_cipher_;
  std::shared_ptr<Mux> mux_;
  Key32 remote_id_{};
  std::string alpn_;
  std::vector<boost::asio::ip::tcp::endpoint> addresses_;
};

}  // namespace pellora::overlay
