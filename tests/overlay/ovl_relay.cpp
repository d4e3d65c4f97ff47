// ovl-relay: a test-only relay for overlay nodes. It serves WebSocket over TLS, registers each
// node by its signed challenge, forwards SEND as RECV, answers NO_ROUTE for unknown ids, tells the
// partners of a departed registration with NO_ROUTE, and with --token refuses upgrades without the
// bearer token (401) or with another one (403). It keeps the newest signed discovery record of
// each node and answers lookups.
//
//   ovl-relay --cert FILE --key FILE --name HOST --port-file FILE [--token T] [--listen ADDR]
//             [--port N]
//
// It listens on 127.0.0.1 unless --listen names another address (a test network namespace), on
// port N or else a port of the system's choice, and writes the port to the port file.

#include <sodium.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "overlay/discovery_record.h"
#include "overlay/notifier.h"
#include "overlay/relay_messages.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using namespace pellora::overlay;

namespace {

constexpr std::size_t kQueueLimit = 16 * 1024 * 1024;

struct Peer {
  explicit Peer(asio::any_io_executor ex, asio::ssl::context& ctx) : stream(ex, ctx), queued(ex) {}
  ws::stream<beast::ssl_stream<beast::tcp_stream>> stream;
  std::deque<std::vector<std::uint8_t>> out;
  std::size_t out_bytes = 0;
  Notifier queued;
  bool open = true;
  Key32 id{};
  // (other id, tag) of every route this registration took part in, either way.
  std::set<std::pair<Key32, std::uint64_t>> partners;
  void push(std::vector<std::uint8_t> m) {
    if (!open) return;
    out_bytes += m.size();
    out.push_back(std::move(m));
    // A peer that does not keep up loses its route.
    if (out_bytes > kQueueLimit) close();
    queued.notify();
  }
  void close() {
    open = false;
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
    queued.notify();
  }
};

struct Relay {
  std::string name;
  std::string token;
  std::map<Key32, std::shared_ptr<Peer>> peers;
  // The newest discovery record of each id, as its node signed it.
  std::map<Key32, std::pair<std::uint64_t, std::vector<std::uint8_t>>> records;
};

// A registration is gone (its connection ended, it fell behind, or a newer one replaced it): every
// node that exchanged records with it learns that its routes to the id have ended.
void depart(Relay& relay, Peer& gone) {
  for (const auto& [other, tag] : gone.partners) {
    auto it = relay.peers.find(other);
    if (it == relay.peers.end() || !it->second->open) continue;
    it->second->partners.erase({gone.id, tag});
    it->second->push(encode_relay_message(RelayMessage{RelayType::no_route, gone.id, tag, {}}));
  }
  gone.partners.clear();
}

asio::awaitable<void> writer(std::shared_ptr<Peer> peer) {
  while (peer->open) {
    if (peer->out.empty()) {
      co_await peer->queued.wait();
      continue;
    }
    auto m = std::move(peer->out.front());
    peer->out.pop_front();
    peer->out_bytes -= m.size();
    boost::system::error_code ec;
    co_await peer->stream.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) peer->close();
  }
}

asio::awaitable<void> serve_peer(tcp::socket socket, asio::ssl::context& ctx, Relay& relay) {
  auto ex = socket.get_executor();
  auto peer = std::make_shared<Peer>(ex, ctx);
  beast::get_lowest_layer(peer->stream).socket() = std::move(socket);
  boost::system::error_code ec;
  co_await peer->stream.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(peer->stream.next_layer(), buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (!relay.token.empty()) {
    std::string auth(req[http::field::authorization]);
    int status = 0;
    if (auth.empty()) status = 401;
    else if (auth != "Bearer " + relay.token) status = 403;
    if (status) {
      http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused\n";
      res.prepare_payload();
      res.keep_alive(false);
      co_await http::async_write(peer->stream.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
  }
  co_await peer->stream.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  peer->stream.binary(true);

  RelayMessage challenge{RelayType::challenge, {}, 0, std::vector<std::uint8_t>(32)};
  randombytes_buf(challenge.bytes.data(), challenge.bytes.size());
  auto bytes = encode_relay_message(challenge);
  co_await peer->stream.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  buf.consume(buf.size());
  co_await peer->stream.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto reg = decode_relay_message({static_cast<const std::uint8_t*>(buf.data().data()), buf.size()});
  buf.consume(buf.size());
  if (!reg || reg->type != RelayType::registration ||
      !verify(reg->peer, registration_text(relay.name, challenge.bytes), reg->bytes)) {
    co_return;
  }
  Key32 id = reg->peer;
  peer->id = id;
  // A newer registration wins.
  if (auto old = relay.peers.find(id); old != relay.peers.end()) {
    old->second->close();
    depart(relay, *old->second);
  }
  relay.peers[id] = peer;
  auto ok = encode_relay_message(RelayMessage{RelayType::registered, {}, 0, {}});
  co_await peer->stream.async_write(asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  asio::co_spawn(ex, writer(peer), asio::detached);

  while (peer->open) {
    co_await peer->stream.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto m = decode_relay_message({static_cast<const std::uint8_t*>(buf.data().data()), buf.size()});
    buf.consume(buf.size());
    if (!m) continue;
    if (m->type == RelayType::publish) {
      // Only the registered node may publish its own record, and only a newer one.
      auto rec = open_discovery_record(m->bytes);
      if (!rec || rec->id != id) continue;
      auto& slot = relay.records[id];
      if (slot.second.empty() || rec->sequence > slot.first) slot = {rec->sequence, std::move(m->bytes)};
      continue;
    }
    if (m->type == RelayType::lookup) {
      std::vector<std::uint8_t> record;
      if (auto it = relay.records.find(m->peer); it != relay.records.end()) record = it->second.second;
      peer->push(encode_relay_message(RelayMessage{RelayType::found, m->peer, m->tag, std::move(record)}));
      continue;
    }
    if (m->type != RelayType::send) continue;
    auto dst = relay.peers.find(m->peer);
    if (dst == relay.peers.end() || !dst->second->open) {
      peer->push(encode_relay_message(RelayMessage{RelayType::no_route, m->peer, m->tag, {}}));
      continue;
    }
    peer->partners.insert({m->peer, m->tag});
    dst->second->partners.insert({id, m->tag});
    dst->second->push(encode_relay_message(RelayMessage{RelayType::recv, id, m->tag, std::move(m->bytes)}));
  }
  peer->close();
  if (auto it = relay.peers.find(id); it != relay.peers.end() && it->second == peer) relay.peers.erase(it);
  depart(relay, *peer);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (auto need : {"--cert", "--key", "--name", "--port-file"}) {
    if (!flags.count(need)) {
      std::fprintf(stderr, "ovl-relay: %s is required\n", need);
      return 2;
    }
  }
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(flags["--cert"]);
  ctx.use_private_key_file(flags["--key"], asio::ssl::context::pem);
  Relay relay{flags["--name"], flags.count("--token") ? flags["--token"] : "", {}, {}};
  auto listen = flags.count("--listen") ? flags["--listen"] : std::string("127.0.0.1");
  auto port = flags.count("--port") ? static_cast<std::uint16_t>(std::stoi(flags["--port"])) : std::uint16_t{0};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(listen), port));
  {
    std::ofstream(flags["--port-file"] + ".tmp") << acceptor.local_endpoint().port();
    std::rename((flags["--port-file"] + ".tmp").c_str(), flags["--port-file"].c_str());
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve_peer(std::move(s), ctx, relay), asio::detached);
    }
  }, asio::detached);
  io.run();
}
