/*
 * Turns a carrier into an encrypted connection. dial and accept each run a two-message handshake
 * as a coroutine, then go_live passes the resulting ciphers to a mux. Until that point arriving
 * records wait in the inbox for the coroutine; afterwards each is decrypted and handed to the mux.
 * One deadline timer serves two stages: first the handshake, then, on the accepting side, the wait
 * for a first valid record. Nothing here takes a lock, so carrier callbacks, timers and coroutines
 * must not run at the same time.
 */
#include "overlay/secure_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sodium.h>

#include "overlay/handshake_payload.h"

namespace pellora::overlay {

namespace asio = boost::asio;

namespace {
std::span<const std::uint8_t> prologue_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kPrologue.data()), kPrologue.size()};
}
}  // namespace

Connection::Connection(std::shared_ptr<Carrier> carrier, const SteadyClock& clock,
                       asio::any_io_executor ex)
    : carrier_(std::move(carrier)), clock_(clock), ex_(ex), inbox_changed_(ex) {}

Connection::~Connection() {
  if (carrier_) carrier_->close();
}

// Records that arrived before the carrier closed are still returned; nullopt means that it is gone
// and the inbox is empty.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> Connection::next_handshake_record() {
  while (inbox_.empty() && !carrier_gone_) co_await inbox_changed_.wait();
  if (inbox_.empty()) co_return std::nullopt;
  auto r = std::move(inbox_.front());
  inbox_.erase(inbox_.begin());
  co_return r;
}

void Connection::arm_deadline(std::chrono::steady_clock::duration limit, bool answered) {
  // Replacing the timer cancels the wait of the one before it, so only one deadline is pending.
  deadline_.emplace(ex_);
  deadline_->expires_after(limit);
  std::weak_ptr<Connection> weak = shared_from_this();
  deadline_->async_wait([weak, answered](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // The flags are tested as well as the error, because a timer that expired just before it was
    // cancelled still runs its handler without one.
    if (!answered && !self->live_) {
      // Set before closing, since on_carrier_closed keeps a reason that is already there and dial
      // or accept reports it.
      self->carrier_reason_ = "the handshake did not finish in time";
      self->carrier_->close();
    } else if (answered && !self->heard_) {
      // An answered message 1 that nothing follows: a copy of someone else's, or a peer that
      // only holds the slot.
      self->mux_->lost("no valid record came after the handshake");
    }
  });
}

void Connection::on_carrier_record(std::vector<std::uint8_t> record) {
  if (!live_) {
    inbox_.push_back(std::move(record));
    inbox_changed_.notify();
    return;
  }
  auto plain = recv_cipher_.decrypt({}, record);
  if (!plain) {
    mux_->lost("a record failed to decrypt");
    // The carrier is closed here too, because go_live can reach this line before it has set the
    // mux's closed callback.
    carrier_->close();
    return;
  }
  if (!heard_) {
    heard_ = true;
    if (deadline_) deadline_->cancel();
  }
  mux_->on_record(*plain);
}

void Connection::on_carrier_closed(std::string reason) {
  carrier_gone_ = true;
  if (carrier_reason_.empty()) carrier_reason_ = std::move(reason);
  inbox_changed_.notify();
  // Before go_live there is no mux to tell; go_live checks carrier_gone_ to make up for it.
  if (mux_) mux_->lost(carrier_reason_);
}

void Connection::go_live(bool initiator, std::pair<CipherState, CipherState> ciphers) {
  // Both roles take the first cipher for sending, so split() must already order the pair for its
  // own side.
  send_cipher_ = ciphers.first;
  recv_cipher_ = ciphers.second;
  std::weak_ptr<Connection> weak = shared_from_this();
  mux_ = Mux::create(ex_, initiator, [weak](std::vector<std::uint8_t> plain) {
    // Encrypting and sending in one step keeps the cipher's order the same as the order on the
    // carrier.
    if (auto self = weak.lock()) self->carrier_->send_record(self->send_cipher_.encrypt({}, plain));
  }, clock_);
  // Must be set before the inbox is drained below, or on_carrier_record would queue the records
  // again.
  live_ = true;
  if (deadline_) deadline_->cancel();
  // The responder waits for a first record; this one leaves before anything else.
  if (initiator) mux_->greet();
  auto self = shared_from_this();
  // Records that came in behind the handshake.
  auto early = std::move(inbox_);
  inbox_.clear();
  for (auto& r : early) on_carrier_record(std::move(r));
  if (carrier_gone_) mux_->lost(carrier_reason_);
  mux_->set_on_closed([weak](const CloseInfo& info) {
    auto self = weak.lock();
    if (!self) return;
    // Let the CLOSE frame leave before the carrier goes.
    if (!info.lost) {
      asio::post(self->ex_, [self] { self->carrier_->close(); });
    } else {
      self->carrier_->close();
    }
  });
  asio::co_spawn(ex_, [self] { return self->keep_alive(); }, asio::detached);
}

asio::awaitable<void> Connection::keep_alive() {
  std::weak_ptr<Connection> weak = shared_from_this();
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    // Tested once a second, so the loop can outlast the mux by up to a second.
    if (!self || self->mux_->closed()) co_return;
    self->mux_->tick();
  }
}

void Connection::close(std::uint32_t code, std::string reason) {
  // Without a mux there is nothing to carry the code and reason, so a close during the handshake
  // drops both.
  if (mux_) mux_->close(code, std::move(reason));
  else carrier_->close();
}

asio::awaitable<Expected<std::shared_ptr<Connection>>> Connection::dial(
    std::shared_ptr<Carrier> carrier, const NodeKey& key, const Key32& remote_id, std::string alpn,
    std::chrono::steady_clock::duration limit, const SteadyClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // Ids are Ed25519 keys while the handshake works on X25519, so the id is converted first and a
  // bad one fails before the carrier starts.
  auto remote_x = x25519_from_ed25519(remote_id);
  if (!remote_x) co_return unexpected("the remote endpoint id is not a valid key");
  auto conn = std::shared_ptr<Connection>(new Connection(std::move(carrier), clock, ex));
  conn->remote_id_ = remote_id;
  conn->alpn_ = alpn;
  std::weak_ptr<Connection> weak = conn;
  // The connection owns the carrier, so strong pointers in its callbacks could form a cycle and
  // keep the destructor from closing it.
  conn->carrier_->start([weak](std::vector<std::uint8_t> r) { if (auto c = weak.lock()) c->on_carrier_record(std::move(r)); },
                        [weak](std::string why) { if (auto c = weak.lock()) c->on_carrier_closed(std::move(why)); });
  conn->arm_deadline(limit);

  auto secret = key.x25519_secret();
  auto hs = HandshakeIK::initiator(prologue_bytes(), secret, *remote_x);
  // Wiped before the first message is written, so the handshake must hold its own copy.
  sodium_memzero(secret.data(), secret.size());
  conn->carrier_->send_record(hs.write_message_1(encode_hello({alpn, key.public_key})));
  auto m2 = co_await conn->next_handshake_record();
  if (!m2) co_return unexpected(fmt::format("the handshake failed: {}", conn->carrier_reason_));
  auto payload = hs.read_message_2(*m2);
  if (!payload) {
    conn->carrier_->close();
    co_return unexpected("the handshake failed: the remote could not prove its id");
  }
  auto answer = decode_answer(*payload);
  if (!answer) {
    conn->carrier_->close();
    co_return unexpected("the handshake failed: the remote's answer is malformed");
  }
  if (!answer->accepted) {
    conn->carrier_->close();
    co_return unexpected(fmt::format("the remote refused the connection: {}", answer->reason));
  }
  conn->addresses_ = answer->addresses;
  conn->go_live(true, hs.split());
  co_return conn;
}

// Checks message 1 in a fixed order: proof of id, replay, protocol, then policy. The first two
// failures close the carrier unanswered; the last two send a refusal with its reason. Testing for
// replays after the proof keeps invalid messages from taking places in the guard, and testing
// before admit keeps a detected copy from reaching the policy.
asio::awaitable<Expected<std::shared_ptr<Connection>>> Connection::accept(
    std::shared_ptr<Carrier> carrier, const NodeKey& key, AcceptPolicy policy,
    std::chrono::steady_clock::duration limit, const SteadyClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::shared_ptr<Connection>(new Connection(std::move(carrier), clock, ex));
  std::weak_ptr<Connection> weak = conn;
  conn->carrier_->start([weak](std::vector<std::uint8_t> r) { if (auto c = weak.lock()) c->on_carrier_record(std::move(r)); },
                        [weak](std::string why) { if (auto c = weak.lock()) c->on_carrier_closed(std::move(why)); });
  conn->arm_deadline(limit);

  auto m1 = co_await conn->next_handshake_record();
  if (!m1) co_return unexpected(fmt::format("the handshake failed: {}", conn->carrier_reason_));
  auto secret = key.x25519_secret();
  auto hs = HandshakeIK::responder(prologue_bytes(), secret);
  sodium_memzero(secret.data(), secret.size());
  auto payload = hs.read_message_1(*m1);
  std::optional<HelloPayload> hello;
  if (payload) hello = decode_hello(*payload);
  // The initiator's Ed25519 key must be the one behind the static key it proved.
  if (!hello || x25519_from_ed25519(hello->ed25519_key) != hs.remote_static()) {
    conn->carrier_->close();
    co_return unexpected("the handshake failed: the peer did not prove its id");
  }
  // A copy of a message 1 answered lately gets no answer at all.
  if (policy.replays && !policy.replays->first_sighting(hs.remote_ephemeral(), clock.now())) {
    conn->carrier_->close();
    co_return unexpected("the handshake repeats an earlier one");
  }
  // Filled in before admit runs, because it receives this connection and may decide by them.
  conn->remote_id_ = hello->ed25519_key;
  conn->alpn_ = hello->alpn;
  AnswerPayload answer;
  if (std::find(policy.alpns.begin(), policy.alpns.end(), hello->alpn) == policy.alpns.end()) {
    answer.reason = fmt::format("protocol {} is not offered", hello->alpn);
  } else if (auto refused = policy.admit ? policy.admit(conn) : std::nullopt) {
    answer.reason = *refused;
  } else {
    answer.accepted = true;
    answer.addresses = policy.addresses;
  }
  // Must leave before go_live, as the initiator reads the first record it gets as message 2.
  conn->carrier_->send_record(hs.write_message_2(encode_answer(answer)));
  if (!answer.accepted) {
    // The posted handler holds conn, so the destructor cannot close the carrier as this coroutine
    // ends, right behind the refusal.
    asio::post(ex, [conn] { conn->carrier_->close(); });
    co_return unexpected(answer.reason);
  }
  conn->go_live(false, hs.split());
  // Starts the second stage. If go_live already decrypted an early record, heard_ is set and this
  // timer expires without effect.
  conn->arm_deadline(limit, true);
  co_return conn;
}

}  // namespace pellora::overlay
