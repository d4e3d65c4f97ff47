// ovl-peer: a test-only overlay node that speaks any ALPN and prints what happens, one line each,
// on standard output.
//
// Both take --name-server IP (repeatable): the only name servers for relay host names.
//
//   ovl-peer serve --alpn A [--relay URL] [--relay-only]
//     prints "id HEX" and "ready", then per connection "accepted ALPN"; echoes every stream; prints
//     "close CODE REASON" when a connection ends.
//   ovl-peer dial --remote HEX --alpn A [--relay URL] [--direct IP:PORT] [--send-hex HEX]
//     prints "connected direct|relay" or "failed TEXT" (exit 1). With --send-hex it opens a stream,
//     writes the bytes, finishes, and prints "data N" then "fin" or "reset CODE"; then it closes
//     the connection with (0, "done").

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "overlay/endpoint.h"

namespace asio = boost::asio;
using namespace pellora::overlay;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

asio::awaitable<void> echo_stream(StreamPair s) {
  std::array<std::uint8_t, 8192> buf;
  for (;;) {
    auto n = co_await s.recv.read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s.send.write({buf.data(), *n})) break;
  }
  s.send.finish();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn) {
  say("accepted " + conn->alpn());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [conn]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await conn->accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*s)), asio::detached);
    }
  }, asio::detached);
  co_await conn->wait_closed();
  say("close " + std::to_string(conn->closed()->code) + " " + conn->closed()->reason);
}

asio::awaitable<int> dial(std::shared_ptr<Endpoint> endpoint, RemoteAddress remote, std::string alpn,
                          std::optional<std::string> send_hex) {
  auto conn = co_await endpoint->connect(remote, alpn, std::chrono::seconds(10));
  if (!conn) {
    say("failed " + conn.error());
    co_return 1;
  }
  say(std::string("connected ") + ((*conn)->is_direct() ? "direct" : "relay"));
  if (send_hex) {
    auto s = co_await (*conn)->open_bi();
    if (!s) {
      say("failed " + s.error().text());
      co_return 1;
    }
    auto bytes = from_hex(*send_hex);
    co_await s->send.write(bytes);
    s->send.finish();
    std::size_t total = 0;
    std::array<std::uint8_t, 8192> buf;
    std::string end = "fin";
    for (;;) {
      auto n = co_await s->recv.read_some(buf);
      if (!n) {
        end = n.error().kind == StreamError::reset ? "reset " + std::to_string(n.error().code)
                                                   : "failed " + n.error().text();
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    say("data " + std::to_string(total));
    say(end);
  }
  (*conn)->close(0, "done");
  // Let the CLOSE leave before the process does.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await t.async_wait(asio::use_awaitable);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  crypto_init();
  if (argc < 2) {
    std::fprintf(stderr, "ovl-peer: serve or dial?\n");
    return 2;
  }
  std::string cmd = argv[1];
  std::map<std::string, std::vector<std::string>> flags;
  bool relay_only = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--relay-only") relay_only = true;
    else if (i + 1 < argc) flags[a].push_back(argv[++i]);
  }
  auto one = [&](const char* name) -> std::optional<std::string> {
    if (!flags.count(name)) return std::nullopt;
    return flags[name].back();
  };
  asio::io_context io(1);
  EndpointOptions options;
  options.relay_only = relay_only;
  for (const auto& ns : flags["--name-server"]) options.name_servers.push_back(asio::ip::make_address(ns));
  auto alpn = one("--alpn").value_or("pellora/gate/1");
  if (cmd == "serve") {
    options.alpns = {alpn};
    options.relay_urls = flags["--relay"];
  }
  auto endpoint = Endpoint::create(io.get_executor(), NodeKey::generate(), options);
  if (auto bound = endpoint->bind(); !bound) {
    say("failed " + bound.error());
    return 1;
  }
  int code = 0;
  if (cmd == "serve") {
    say("id " + endpoint_id_text(endpoint->key().public_key));
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // Ready once every relay of the node is connected.
      asio::steady_timer t(io);
      for (;;) {
        bool all = true;
        for (const auto& r : endpoint->relays()) all = all && r.kind == RelayState::connected;
        if (all) break;
        co_await endpoint->relays_changed();
      }
      say("ready");
      for (;;) {
        auto conn = co_await endpoint->accept();
        if (!conn) co_return;
        asio::co_spawn(io, serve_connection(conn), asio::detached);
      }
    }, asio::detached);
    io.run();
    return 0;
  }
  auto id = parse_hex32(one("--remote").value_or(""));
  if (!id) {
    std::fprintf(stderr, "ovl-peer: --remote needs 64 hexadecimal digits\n");
    return 2;
  }
  RemoteAddress remote{*id, flags["--relay"], {}};
  for (const auto& d : flags["--direct"]) {
    auto colon = d.rfind(':');
    remote.direct.emplace_back(asio::ip::make_address(d.substr(0, colon)),
                               static_cast<std::uint16_t>(std::stoi(d.substr(colon + 1))));
  }
  asio::co_spawn(io, dial(endpoint, remote, alpn, one("--send-hex")), [&](std::exception_ptr, int r) {
    code = r;
    endpoint->close();
    io.stop();
  });
  io.run();
  return code;
}
