#pragma once
// One overlay connection: the Noise IK handshake over a carrier, then encrypted records that carry
// the multiplexer. The responder's static key is its endpoint id; message 1 carries the ALPN and
// the initiator's Ed25519 key, which must turn into the static key the handshake proved; message 2
// accepts (with the responder's direct addresses) or refuses with a reason. A record that fails
// to decrypt ends the connection.
//
// A responder answers a given message 1 once (a copy of it goes unanswered) and ends a connection
// that brings no message 1, or no valid record after its answer, within kFirstRecordLimit; the
// initiator's first record therefore leaves as soon as it is live.

#include <chrono>
#include <functional>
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
#include "overlay/replay_guard.h"
#include "platform/expected.h"

namespace pellora::overlay {

inline constexpr std::string_view kPrologue = "pellora-overlay/1";
inline constexpr std::chrono::seconds kHandshakeLimit{10};
// How long a responder waits for message 1, and then for the first record after its answer.
inline constexpr std::chrono::seconds kFirstRecordLimit{5};

class Connection;

// What a responder decides about a hello.
struct AcceptPolicy {
  std::vector<std::string> alpns;                           // accepted protocol names
  std::vector<boost::asio::ip::tcp::endpoint> addresses;    // advertised direct addresses
  std::shared_ptr<ReplayGuard> replays;                     // first messages seen lately
  // Whether one more connection of this peer is taken: empty to take it (the caller counts it
  // from then on), else the reason for the refusal.
  std::function<std::optional<std::string>(const std::shared_ptr<Connection>&)> admit;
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
      std::chrono::steady_clock::duration limit = kFirstRecordLimit,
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
  // Live and not ended.
  bool is_open() const { return mux_ && !mux_->closed(); }
  boost::asio::awaitable<void> wait_closed() { return mux_->wait_closed(); }

 private:
  Connection(std::shared_ptr<Carrier> carrier, const SteadyClock& clock,
             boost::asio::any_io_executor ex);
  void on_carrier_record(std::vector<std::uint8_t> record);
  void on_carrier_closed(std::string reason);
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> next_handshake_record();
  // Before the handshake is done: it must be within `limit`. After a responder's answer: a valid
  // record must come within `limit`.
  void arm_deadline(std::chrono::steady_clock::duration limit, bool answered = false);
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
  bool heard_ = false;  // a record decrypted
  CipherState send_cipher_, recv_cipher_;
  std::shared_ptr<Mux> mux_;
  Key32 remote_id_{};
  std::string alpn_;
  std::vector<boost::asio::ip::tcp::endpoint> addresses_;
};

}  // namespace pellora::overlay
