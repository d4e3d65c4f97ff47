// Two endpoints over real loopback TCP: the handshake's checks, streams and CLOSE end to end.

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "overlay/endpoint.h"

namespace pellora::overlay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// Two endpoints share one io_context, which a single thread runs. io is declared first so that it
// is destroyed last, after the endpoints that use its executor. Only the desk offers a protocol;
// the phone just dials.
struct Nodes {
  asio::io_context io;
  std::shared_ptr<Endpoint> desk, phone;
  Nodes() {
    desk = Endpoint::create(io.get_executor(), NodeKey::generate(), {{"pellora/gate/1"}, false, {}, std::nullopt, std::nullopt, false, {}});
    phone = Endpoint::create(io.get_executor(), NodeKey::generate(), {{}, false, {}, std::nullopt, std::nullopt, false, {}});
    EXPECT_TRUE(desk->bind());
    EXPECT_TRUE(phone->bind());
  }
  // Passing another id keeps the desk's real address but expects a different key there. The port
  // is dereferenced, so the desk must have been bound.
  RemoteAddress desk_address(std::optional<Key32> id = {}) {
    RemoteAddress r;
    r.id = id ? *id : desk->key().public_key;
    r.direct.emplace_back(asio::ip::make_address("127.0.0.1"), *desk->direct_port());
    return r;
  }
  // Closing both endpoints after the body ends their pending work, so that io.run can return. The
  // done flag catches a body that never reached its end.
  void run(std::function<awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await body();
      done = true;
      desk->close();
      phone->close();
    }, asio::detached);
    io.run();
    EXPECT_TRUE(done);
  }
};

TEST(Endpoint, StreamsAndTheCloseReasonCrossLoopback) {
  Nodes n;
  n.run([&]() -> awaitable<void> {
    auto conn = co_await n.phone->connect(n.desk_address(), "pellora/gate/1", 5s);
    EXPECT_TRUE(conn);
    // ASSERT macros use a plain return, which a coroutine does not allow, so each check is
    // followed by its own co_return.
    if (!conn) co_return;
    EXPECT_TRUE((*conn)->is_direct());
    // The phone's connect has already finished here, so the desk completes handshakes without
    // waiting for accept.
    auto in = co_await n.desk->accept();
    EXPECT_TRUE(in);
    if (!in) co_return;
    // The desk learns the dialler's key from the handshake; the phone was never announced to it.
    EXPECT_EQ(in->remote_id(), n.phone->key().public_key);
    EXPECT_EQ(in->alpn(), "pellora/gate/1");

    auto s = co_await (*conn)->open_bi();
    std::string text(100000, 'q');
    co_await s->send.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // Marks the end of the stream. Without it the read loop below would wait for more after the
    // last byte.
    s->send.finish();
    auto ins = co_await in->accept_bi();
    std::string got;
    std::array<std::uint8_t, 8192> buf;
    // Ends on an error as well as at the end of the stream; the text comparison then exposes a
    // short result. The 100000 bytes need at least 13 reads of 8192.
    for (;;) {
      auto r = co_await ins->recv.read_some(buf);
      if (!r || *r == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, text);

    (*conn)->close(0, "checked");
    // The close reason has to cross the connection first; closed() is dereferenced right after
    // this.
    co_await in->wait_closed();
    EXPECT_EQ(in->closed()->code, 0u);
    EXPECT_EQ(in->closed()->reason, "checked");
  });
}

// Both cases reach the listening desk, so the refusal comes from the handshake and not from TCP.
TEST(Endpoint, RefusalsTable) {
  struct Case {
    const char* name;
    bool wrong_id;
    const char* alpn;
    const char* error_part;
  } cases[] = {
      {"another node's id", true, "pellora/gate/1", "handshake failed"},
      {"a protocol the node does not offer", false, "x/1", "protocol x/1 is not offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes n;
    n.run([&]() -> awaitable<void> {
      std::optional<Key32> id;
      // Only the public half of the new key is kept, so no node can prove that it owns this id.
      if (c.wrong_id) id = NodeKey::generate().public_key;
      auto conn = co_await n.phone->connect(n.desk_address(id), c.alpn, 5s);
      EXPECT_FALSE(conn);
      if (!conn) {
        EXPECT_NE(conn.error().find(c.error_part), std::string::npos) << conn.error();
      }
    });
  }
}

TEST(Endpoint, NoListenerFailsWithinTheLimit) {
  asio::io_context io;
  auto phone = Endpoint::create(io.get_executor(), NodeKey::generate(), {});
  bool done = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // A port nobody listens on: take one, then close it.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Has to be read before the close, since a closed acceptor no longer has a local endpoint.
    auto port = probe.local_endpoint().port();
    probe.close();
    RemoteAddress r{NodeKey::generate().public_key, {}, {{asio::ip::make_address("127.0.0.1"), port}}};
    auto conn = co_await phone->connect(r, "pellora/gate/1", 5s);
    EXPECT_FALSE(conn);
    done = true;
  }, asio::detached);
  // Returns only when no work is left, so a failed connect must not leave a timer or socket
  // pending. The phone is not closed here.
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace pellora::overlay
