/*
 * Keeps a websocket connection over TLS to one relay and carries the records of many peers over
 * it. RelayClient::run dials in a loop; session_once connects, registers with a signed challenge,
 * starts a writer that drains out_, and reads until the connection fails. A RelayCarrier is one
 * route, keyed by peer and tag: records leave through RelayClient::send and arrive through
 * deliver, which holds them back while too much waits to be written. When a session ends, run ends
 * its routes and empties the queue.
 */
#include "overlay/relay_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "overlay/name_resolver.h"
#include "overlay/relay_messages.h"

namespace pellora::overlay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;

namespace {

struct UrlParts {
  std::string host, port, path;
};

// Any part that cannot be had makes the whole result empty. CURLU_DEFAULT_PORT fills in the
// scheme's port, so an https URL without one gives "443". The strings belong to curl and are
// copied before they are freed; curl_free accepts the ones that stayed null.
std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  char *host = nullptr, *port = nullptr, *path = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    std::string h = host;
    // An IPv6 literal comes back in brackets.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    out = UrlParts{h, port, path};
  }
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// ---- one route ----

RelayCarrier::RelayCarrier(std::shared_ptr<RouteLink> link, Key32 peer, std::uint64_t tag, BacklogLimits limits)
    : link_(std::move(link)), peer_(peer), tag_(tag), backlog_(limits), stall_(link_->executor()) {}

RelayCarrier::~RelayCarrier() {
  // After end() the route has already been forgotten, and the same peer and tag may by now name a
  // newer carrier, which a second forget would remove.
  if (!ended_) link_->forget(peer_, tag_);
}

// Records that came in before this call are waiting in held_ and are handed over right here, so
// on_record can run before start returns.
void RelayCarrier::start(OnRecord on_record, OnClosed on_closed) {
  on_record_ = std::move(on_record);
  on_closed_ = std::move(on_closed);
  deliver_held();
}

void RelayCarrier::send_record(std::vector<std::uint8_t> record) {
  if (ended_) return;
  auto cost = queued_cost(record.size());
  // Nothing was queued, so nothing is counted: no sent() would come to take the cost off again.
  if (!link_->send(peer_, tag_, std::move(record), weak_from_this(), cost)) return;
  bool was_over = backlog_.over();
  backlog_.add(cost, std::chrono::steady_clock::now());
  // Armed only on the step from within the bound to past it, so further records do not set up the
  // wait again.
  if (!was_over && backlog_.over()) watch_backlog();
}

// The writer calls this after the record has gone out. Coming back under the bound releases the
// incoming records that were held meanwhile.
void RelayCarrier::sent(std::size_t cost) {
  bool was_over = backlog_.over();
  backlog_.remove(cost);
  if (was_over && !backlog_.over()) deliver_held();
}

void RelayCarrier::watch_backlog() {
  auto when = backlog_.deadline();
  if (!when || ended_) return;
  stall_.expires_at(*when);
  // The timer holds only a weak pointer, so a pending wait does not keep a carrier alive that its
  // user has dropped.
  std::weak_ptr<RelayCarrier> weak = weak_from_this();
  stall_.async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_) return;
    if (self->backlog_.overdue(std::chrono::steady_clock::now())) {
      self->end("the peer stopped reading");
    } else {
      self->watch_backlog();  // it drained and went past the bound again since
    }
  });
}

void RelayCarrier::close() { end("the relayed connection was closed"); }

void RelayCarrier::deliver(std::vector<std::uint8_t> record) {
  if (ended_) return;
  // While anything is held, a new record has to queue behind it, or it would overtake older ones.
  if (on_record_ && held_.empty() && !backlog_.over()) {
    on_record_(std::move(record));
    return;
  }
  held_bytes_ += queued_cost(record.size());
  held_.push_back(std::move(record));
  // A peer that goes on sending while it takes nothing gets no more room than it was given.
  if (held_bytes_ > backlog_.limits().bound) end("the peer stopped reading");
}

void RelayCarrier::deliver_held() {
  // on_record_ may drop the last outside reference to this carrier, so the loop keeps one of its
  // own. Its conditions are tested anew each time because the callback can also end the carrier or
  // fill the backlog again.
  auto self = shared_from_this();
  while (!ended_ && on_record_ && !held_.empty() && !backlog_.over()) {
    auto record = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= queued_cost(record.size());
    on_record_(std::move(record));
  }
}

void RelayCarrier::end(std::string reason) {
  if (ended_) return;
  // Set before anything else, so that a call that leads back here returns at once and on_closed_
  // runs at most once.
  ended_ = true;
  link_->forget(peer_, tag_);
  stall_.cancel();
  held_.clear();
  held_bytes_ = 0;
  on_record_ = nullptr;
  if (on_closed_) {
    // Moved out before the call, so the carrier no longer holds the callback while it runs.
    auto cb = std::move(on_closed_);
    cb(std::move(reason));
  }
}

// ---- the relay connection ----

struct RelayClient::Session {
  explicit Session(asio::any_io_executor ex) : ctx(make_context()), stream(ex, ctx), silence(ex) {}
  static asio::ssl::context make_context() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured); never unverified.
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }
  // Declared before stream, which is built from it and has to be destroyed first.
  asio::ssl::context ctx;
  ws::stream<beast::ssl_stream<beast::tcp_stream>> stream;
  // True from the accepted registration until the connection ends. send, publish and lookup queue
  // messages only while it is set, and the writer runs only that long.
  bool open = false;
  // Unlike open it stays set after the end, so run() can tell a session that worked from a failed
  // attempt.
  bool registered = false;
  // Frames of any kind that arrived from the relay (messages, pings, pongs).
  std::uint64_t heard = 0;
  bool pinging = false;
  bool probing = false;
  boost::asio::steady_timer silence;
};

RelayClient::RelayClient(asio::any_io_executor ex, std::string url, const NodeKey& key,
                         std::optional<std::string> token, std::function<void()> on_change,
                         OnIncoming on_incoming)
    : ex_(ex),
      url_(std::move(url)),
      key_(key),
      token_(std::move(token)),
      on_change_(std::move(on_change)),
      on_incoming_(std::move(on_incoming)),
      out_changed_(ex),
      progress_(ex),
      backoff_(ex) {
  state_.url = url_;
}

RelayClient::~RelayClient() {
  if (token_) sodium_memzero(token_->data(), token_->size());
}

void RelayClient::start() {
  // The coroutine holds the client, which therefore lives on until stop() lets run() finish.
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self] { return self->run(); }, asio::detached);
}

void RelayClient::stop() {
  stopped_ = true;
  backoff_.cancel();
  if (auto session = session_) {
    // The same timer serves probe() and the flush limit below, so a probe still waiting is called
    // off first.
    session->silence.cancel();
    if (session->open && !out_.empty()) {
      // What is queued (the CLOSE of a connection that ends with the node) leaves first; the
      // writer closes once the queue is empty, and this limit closes in any case.
      session->silence.expires_after(kRelayFlushLimit);
      session->silence.async_wait([session](boost::system::error_code ec) {
        if (!ec) beast::get_lowest_layer(session->stream).close();
      });
    } else {
      beast::get_lowest_layer(session->stream).close();
    }
  }
  out_changed_.notify();
}

// Between attempts this cuts the wait short and run() dials at once. On a live session the closed
// socket makes the read loop fail, and run() then waits its usual delay unless dial_now_ is set.
void RelayClient::redial() {
  backoff_.cancel();
  if (session_) beast::get_lowest_layer(session_->stream).close();
}

void RelayClient::probe() {
  auto session = session_;
  if (stopped_ || !session || !session->open || session->probing) return;
  session->probing = true;
  // Beast allows one outstanding ping on a stream, and the one from an earlier probe may not have
  // been written yet.
  if (!session->pinging) {
    session->pinging = true;
    session->stream.async_ping({}, [session](boost::system::error_code) { session->pinging = false; });
  }
  auto self = shared_from_this();
  // Any frame raises heard, so an ordinary message that takes it from 7 to 8 within the limit
  // answers the probe as well as a pong does.
  auto before = session->heard;
  session->silence.expires_after(kRelaySilenceLimit);
  session->silence.async_wait([self, session, before](boost::system::error_code ec) {
    // Cleared even when the wait was cancelled, or this session could not be probed again.
    session->probing = false;
    if (ec || self->stopped_ || !session->open || session != self->session_) return;
    if (session->heard != before) return;
    // Nothing came back: the path to the relay is gone (a new address, a dead link).
    self->dial_now_ = true;
    self->redial();
  });
}

void RelayClient::set_state(RelayState s) {
  s.url = url_;
  // Notified even when the state turns out unchanged, because lookup() sleeps on it and looks at
  // the session itself, not at state_.
  progress_.notify();
  if (s == state_) return;
  state_ = std::move(s);
  if (on_change_) on_change_();
}

std::shared_ptr<RelayCarrier> RelayClient::open_route(const Key32& peer, std::uint64_t tag) {
  auto carrier = std::make_shared<RelayCarrier>(shared_from_this(), peer, tag);
  // The table keeps only a weak reference, so the caller has to hold the carrier or the route
  // disappears again.
  routes_[{peer, tag}] = carrier;
  return carrier;
}

bool RelayClient::send(const Key32& peer, std::uint64_t tag, std::vector<std::uint8_t> record,
                       std::weak_ptr<RelayCarrier> route, std::size_t cost) {
  if (!session_ || !session_->open) return false;
  RelayMessage m{RelayType::send, peer, tag, std::move(record)};
  // The route and cost travel with the message so that the writer can report it to the carrier
  // through sent().
  out_.push_back({encode_relay_message(m), std::move(route), cost});
  out_changed_.notify();
  return true;
}

void RelayClient::publish(std::vector<std::uint8_t> record) {
  // Kept even without a connection, because session_once publishes the latest record again after
  // each registration.
  published_ = record;
  if (!session_ || !session_->open) return;
  out_.push_back({encode_relay_message(RelayMessage{RelayType::publish, {}, 0, std::move(record)}), {}, 0});
  out_changed_.notify();
}

// Queues one question per connection and sleeps on progress_ until an answer, a change of state or
// the deadline wakes it. The result is empty when the deadline passes, when the client has been
// stopped, or when the relay answers with no bytes.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> RelayClient::lookup(
    Key32 id, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  asio::steady_timer limit(ex_, deadline);
  // The loop looks at the clock only after a wake, so the deadline needs a notify of its own.
  limit.async_wait([self](boost::system::error_code ec) {
    if (!ec) self->progress_.notify();
  });
  std::optional<std::uint64_t> tag;
  std::optional<std::vector<std::uint8_t>> result;
  while (!stopped_ && std::chrono::steady_clock::now() < deadline) {
    bool open = session_ && session_->open;
    if (!open) {
      // Asked on a connection that is gone: ask again on the next one.
      if (tag) lookups_.erase(*tag);
      tag.reset();
    } else if (!tag) {
      std::uint64_t t = 0;
      randombytes_buf(&t, sizeof t);
      tag = t;
      // An entry without a value means asked but not answered; the read loop fills it in by tag.
      lookups_[t] = std::nullopt;
      out_.push_back({encode_relay_message(RelayMessage{RelayType::lookup, id, t, {}}), {}, 0});
      out_changed_.notify();
    } else if (auto it = lookups_.find(*tag); it != lookups_.end() && it->second) {
      // An answer without bytes means that nothing was found, so result stays empty although the
      // lookup is over.
      if (!it->second->empty()) result = std::move(*it->second);
      break;
    }
    co_await progress_.wait();
  }
  limit.cancel();
  if (tag) lookups_.erase(*tag);
  co_return result;
}

void RelayClient::forget(const Key32& peer, std::uint64_t tag) { routes_.erase({peer, tag}); }

asio::awaitable<void> RelayClient::run() {
  auto self = shared_from_this();
  auto delay = std::chrono::seconds(1);
  while (!stopped_) {
    set_state({RelayState::connecting, url_, ""});
    bool refused = false;
    std::string error;
    auto tried = session_;
    try {
      error = co_await session_once(refused);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // session_once can return before it makes a new session, as with an unreadable URL. The
    // comparison with tried keeps the previous session's success from being counted again.
    bool registered = session_ && session_ != tried && session_->registered;
    // Every route through this relay ends with its connection.
    auto routes = std::move(routes_);
    routes_.clear();
    for (auto& [key, weak] : routes) {
      if (auto c = weak.lock()) c->end("the relay connection was lost");
    }
    out_.clear();
    if (stopped_) break;
    // Only a refusal by the relay puts its text into the state; for other failures the text stays
    // empty.
    set_state({RelayState::failed, url_, refused ? error : ""});
    // The back-off counts failures in a row: a session that registered starts it again.
    if (registered) delay = std::chrono::seconds(1);
    // Set when a probe found the path dead: the next attempt starts without waiting.
    if (std::exchange(dial_now_, false)) continue;
    backoff_.expires_after(delay);
    boost::system::error_code ec;
    co_await backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Left alone, the delay goes 1, 2, 4, 8, 16 and then stays at 30 seconds. A cancelled wait
    // sets ec, which means a new attempt was asked for, and the count starts again at 1.
    delay = ec ? std::chrono::seconds(1) : std::min(delay * 2, std::chrono::seconds(30));
  }
}

asio::awaitable<std::string> RelayClient::session_once(bool& refused) {
  auto self = shared_from_this();
  auto parts = split_url(url_);
  if (!parts) co_return std::string("the relay URL cannot be read");
  // Stored before dialling, so that stop() and redial() have a socket to close during a slow
  // attempt.
  session_ = std::make_shared<Session>(ex_);
  auto session = session_;
  auto& stream = session->stream;
  boost::system::error_code ec;

  auto found = co_await resolve_host(parts->host, parts->port, name_servers_);
  if (!found) co_return found.error();
  // One limit of ten seconds for connecting, the TLS handshake and the websocket upgrade together;
  // resolving the name comes before it and is not included.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  co_await beast::get_lowest_layer(stream).async_connect(*found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ec);

  boost::system::error_code ip_ec;
  asio::ip::make_address(parts->host, ip_ec);
  // Server name indication is meant for host names, so it is left out for an IP literal.
  if (ip_ec) SSL_set_tlsext_host_name(stream.next_layer().native_handle(), parts->host.c_str());
  stream.next_layer().set_verify_callback(asio::ssl::host_name_verification(parts->host));
  co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();

  auto token = token_;
  stream.set_option(ws::stream_base::decorator([token](ws::request_type& req) {
    if (token) req.set(beast::http::field::authorization, "Bearer " + *token);
  }));
  ws::response_type response;
  std::string host_header = parts->host + ":" + parts->port;
  // Kept out of the co_await expression: g++ 12 mishandles temporaries of a conditional there.
  std::string target = parts->path.empty() ? std::string("/") : parts->path;
  co_await stream.async_handshake(response, host_header, target,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    auto status = response.result_int();
    // These two statuses concern the node itself rather than the network, so run() shows them to
    // the user of the state. Dialling goes on all the same.
    if (status == 401 || status == 403) {
      refused = true;
      co_return fmt::format("relay {} refused this node (HTTP {})", url_, status);
    }
    co_return ec.message();
  }
  // Without this the limit set before connecting would cut off the established connection. From
  // here on probe() is what finds a dead path.
  beast::get_lowest_layer(stream).expires_never();
  stream.binary(true);

  // Registration: sign the relay's challenge together with its host.
  beast::flat_buffer buf;
  co_await stream.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  auto challenge = decode_relay_message({static_cast<const std::uint8_t*>(buf.data().data()), buf.size()});
  if (!challenge || challenge->type != RelayType::challenge) co_return std::string("the relay sent no challenge");
  buf.consume(buf.size());
  auto text = registration_text(parts->host, challenge->bytes);
  auto sig = sign(key_, text);
  RelayMessage reg{RelayType::registration, key_.public_key, 0, {sig.begin(), sig.end()}};
  auto reg_bytes = encode_relay_message(reg);
  co_await stream.async_write(asio::buffer(reg_bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_await stream.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  auto ack = decode_relay_message({static_cast<const std::uint8_t*>(buf.data().data()), buf.size()});
  if (!ack || ack->type != RelayType::registered) co_return std::string("the relay did not accept the registration");
  buf.consume(buf.size());

  // Set only after the relay's acknowledgement, so no other message can get ahead of the
  // registration.
  session->open = true;
  session->registered = true;
  // Pongs and pings count as signs of life too; the callback lives inside the session.
  stream.control_callback([s = session.get()](ws::frame_type, beast::string_view) { ++s->heard; });
  if (published_) out_.push_back({encode_relay_message(RelayMessage{RelayType::publish, {}, 0, *published_}), {}, 0});
  set_state({RelayState::connected, url_, ""});

  // Writer: queued messages, in order.
  asio::co_spawn(ex_, [self, session]() -> asio::awaitable<void> {
    // This is the only place that writes messages after registration, so two writes never overlap
    // on the stream, which Beast does not allow.
    while (session->open) {
      if (self->out_.empty()) {
        // Reached only with an empty queue, so what was queued before stop() has been written by
        // now.
        if (self->stopped_) {
          beast::get_lowest_layer(session->stream).close();
          break;
        }
        co_await self->out_changed_.wait();
        continue;
      }
      // Taken out of the queue before the write, so item owns the bytes while the coroutine is
      // suspended and out_ may be changed meanwhile.
      auto item = std::move(self->out_.front());
      self->out_.pop_front();
      boost::system::error_code wec;
      co_await session->stream.async_write(asio::buffer(item.message), asio::redirect_error(asio::use_awaitable, wec));
      if (wec) {
        session->open = false;
        // Closing the socket makes the pending read fail too, which ends the read loop and brings
        // run() on to the next attempt.
        beast::get_lowest_layer(session->stream).close();
      } else if (auto route = item.route.lock()) {
        route->sent(item.cost);
      }
    }
  }, asio::detached);

  std::string why = "the relay connection ended";
  for (;;) {
    co_await stream.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      why = ec.message();
      break;
    }
    ++session->heard;
    auto m = decode_relay_message({static_cast<const std::uint8_t*>(buf.data().data()), buf.size()});
    buf.consume(buf.size());
    // A message that cannot be decoded is skipped and the connection stays up.
    if (!m) continue;
    if (m->type == RelayType::recv) {
      auto it = routes_.find({m->peer, m->tag});
      if (it != routes_.end()) {
        if (auto c = it->second.lock()) {
          c->deliver(std::move(m->bytes));
          continue;
        }
      }
      if (on_incoming_) {
        auto carrier = open_route(m->peer, m->tag);
        // The carrier has no callback yet, so this first record is held until on_incoming_ or its
        // user calls start(). If nobody keeps the carrier, it goes out of scope here and its
        // destructor removes the route.
        carrier->deliver(std::move(m->bytes));
        on_incoming_(carrier);
      }
    } else if (m->type == RelayType::found) {
      // An answer whose lookup has already given up finds no entry and is dropped.
      if (auto it = lookups_.find(m->tag); it != lookups_.end()) {
        it->second = std::move(m->bytes);
        progress_.notify();
      }
    } else if (m->type == RelayType::no_route) {
      // The id is unknown or has departed: every connection to it through this relay is over.
      std::vector<std::shared_ptr<RelayCarrier>> ended;
      // The map is ordered by peer and then tag, and 0 is the lowest tag, so the peer's routes
      // form one run that starts here. They are collected first because end() erases from the map
      // that is being walked.
      for (auto it = routes_.lower_bound({m->peer, 0}); it != routes_.end() && it->first.first == m->peer; ++it) {
        if (auto c = it->second.lock()) ended.push_back(std::move(c));
      }
      for (auto& c : ended) c->end("no route to the peer through the relay");
    }
  }
  // Cleared before the notify, so that the writer finds it false when it wakes and leaves its
  // loop.
  session->open = false;
  session->silence.cancel();
  out_changed_.notify();
  beast::get_lowest_layer(stream).close();
  co_return why;
}

}  // namespace pellora::overlay
