// Nodes that reach each other only through a relay: the test relay runs as a process of its
// own behind a certificate of a test CA, on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "overlay/endpoint.h"
#include "overlay/relay_client.h"
#include "test_relay.h"

namespace pellora::overlay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

void run(asio::io_context& io, std::function<awaitable<void>()> body) {
  bool done = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await body();
    done = true;
    io.stop();
  }, asio::detached);
  io.run_for(60s);
  EXPECT_TRUE(done);
}

awaitable<void> until(asio::io_context& io, std::function<bool()> cond) {
  asio::steady_timer t(io);
  while (!cond()) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(Relay, UnknownIdsGetNoRouteUntilTheDeadline) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TestRelay relay;
  asio::io_context io;
  auto phone = Endpoint::create(io.get_executor(), NodeKey::generate(), {{}, true, {}, std::nullopt, std::nullopt, false, {}});
  ASSERT_TRUE(phone->bind());
  run(io, [&]() -> awaitable<void> {
    RemoteAddress to{NodeKey::generate().public_key, {relay.url}, {}};
    auto conn = co_await phone->connect(to, "pellora/gate/1", 2s);
    EXPECT_FALSE(conn);
    phone->close();
  });
}

TEST(Relay, TokenRefusalsTable) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TestRelay relay("T");
  struct Case {
    std::optional<std::string> token;
    const char* status;
  } cases[] = {{std::nullopt, "401"}, {std::string("wrong"), "403"}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto desk = Endpoint::create(io.get_executor(), NodeKey::generate(),
                                 {{"pellora/gate/1"}, true, {relay.url}, c.token, std::nullopt, false, {}});
    ASSERT_TRUE(desk->bind());
    run(io, [&]() -> awaitable<void> {
      co_await until(io, [&] {
        return desk->relays()[0].kind == RelayState::failed;
      });
      EXPECT_EQ(desk->relays()[0].error,
                "relay " + relay.url + " refused this node (HTTP " + c.status + ")");
      desk->close();
    });
  }
  // The right token is let in.
  asio::io_context io;
  auto desk = Endpoint::create(io.get_executor(), NodeKey::generate(),
                               {{"pellora/gate/1"}, true, {relay.url}, std::string("T"), std::nullopt, false, {}});
  ASSERT_TRUE(desk->bind());
  run(io, [&]() -> awaitable<void> {
    co_await until(io, [&] { return desk->relays()[0].kind == RelayState::connected; });
    desk->close();
  });
}

}  // namespace
}  // namespace pellora::overlay

namespace pellora::overlay {
namespace {

TEST(Relay, ARelayedHandshakeMovesToADirectPathUnlessEitherSideIsRelayOnly) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TestRelay relay;
  struct Case {
    const char* name;
    bool desk_relay_only, phone_relay_only, direct;
  } cases[] = {
      {"both may go direct", false, false, true},
      {"the phone is relay-only", false, true, false},
      {"the desk is relay-only", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<asio::ip::tcp::endpoint> loopback{{asio::ip::make_address("127.0.0.1"), 0}};
    auto desk = Endpoint::create(io.get_executor(), NodeKey::generate(),
                                 {{"pellora/gate/1"}, c.desk_relay_only, {relay.url}, std::nullopt, loopback, false, {}});
    auto phone = Endpoint::create(io.get_executor(), NodeKey::generate(),
                                  {{}, c.phone_relay_only, {}, std::nullopt, std::nullopt, false, {}});
    ASSERT_TRUE(desk->bind());
    ASSERT_TRUE(phone->bind());
    const bool direct = c.direct;
    run(io, [&]() -> awaitable<void> {
      co_await until(io, [&] { return desk->relays()[0].kind == RelayState::connected; });
      RemoteAddress to{desk->key().public_key, {relay.url}, {}};
      auto conn = co_await phone->connect(to, "pellora/gate/1", 10s);
      EXPECT_TRUE(conn) << conn.error();
      if (!conn) co_return;
      EXPECT_EQ((*conn)->is_direct(), direct);
      auto first = co_await desk->accept();
      EXPECT_TRUE(first);
      if (direct && first) {
        // The relayed connection gives way to the direct one.
        co_await first->wait_closed();
        EXPECT_EQ(first->closed()->code, 0u);
        EXPECT_EQ(first->closed()->reason, "direct path");
        auto second = co_await desk->accept();
        EXPECT_TRUE(second && second->is_direct());
      }
      // Streams work on whatever path was kept.
      auto s = co_await (*conn)->open_bi();
      EXPECT_TRUE(s);
      if (s) {
        const std::uint8_t byte = 7;
        EXPECT_TRUE(co_await s->send.write({&byte, 1}));
      }
      EXPECT_FALSE((*conn)->closed());
      desk->close();
      phone->close();
    });
  }
}

}  // namespace
}  // namespace pellora::overlay

namespace pellora::overlay {
namespace {

// Whether `cond` comes true within `limit`.
awaitable<bool> within(asio::io_context& io, std::function<bool()> cond, std::chrono::steady_clock::duration limit) {
  auto until_at = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(io);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until_at) co_return false;
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

TEST(Relay, AfterANetworkChangeARelayThatAnswersIsKeptAndASilentOneIsDialledAgain) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TestRelay relay;
  asio::io_context io;
  auto desk = Endpoint::create(io.get_executor(), NodeKey::generate(),
                               {{"pellora/gate/1"}, true, {relay.url}, std::nullopt, std::nullopt, false, {}});
  ASSERT_TRUE(desk->bind());
  auto connected = [&] { return desk->relays()[0].kind == RelayState::connected; };
  run(io, [&]() -> awaitable<void> {
    co_await until(io, connected);
    // The relay answers the ping: its connection stays through and past the silence limit.
    desk->network_changed();
    EXPECT_FALSE(co_await within(io, [&] { return !connected(); }, kRelaySilenceLimit + 1s));
    // The relay keeps its sockets but answers nothing: the connection is given up after the
    // limit, long before anything else would notice, and made again once the relay is back.
    EXPECT_GT(relay.pid, 0);
    if (relay.pid <= 0) co_return;
    EXPECT_EQ(::kill(relay.pid, SIGSTOP), 0);
    auto began = std::chrono::steady_clock::now();
    desk->network_changed();
    EXPECT_TRUE(co_await within(io, [&] { return !connected(); }, kRelaySilenceLimit + 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, kRelaySilenceLimit - 100ms);
    EXPECT_EQ(::kill(relay.pid, SIGCONT), 0);
    EXPECT_TRUE(co_await within(io, connected, 30s));
    desk->close();
  });
}


TEST(Relay, ALostRelayIsDialledAgainAfterOneSecondWhateverFailedBefore) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TestRelay relay;
  relay.kill();
  asio::io_context io;
  // Meanwhile the relay's port takes connections and drops them: each is one failed dial.
  asio::ip::tcp::acceptor refuser(io, {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(relay.port)});
  int dials = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await refuser.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++dials;
    }
  }, asio::detached);
  auto desk = Endpoint::create(io.get_executor(), NodeKey::generate(),
                               {{"pellora/gate/1"}, true, {relay.url}, std::nullopt, std::nullopt, false, {}});
  ASSERT_TRUE(desk->bind());
  auto kind = [&] { return desk->relays()[0].kind; };
  run(io, [&]() -> awaitable<void> {
    // Three failures in a row (the back-off is at 8 s after the next one).
    EXPECT_TRUE(co_await within(io, [&] { return dials >= 3; }, 30s));
    refuser.close();
    relay.launch(relay.port);
    EXPECT_TRUE(co_await within(io, [&] { return kind() == RelayState::connected; }, 30s));
    // The relay restarts: the lost connection is the first failure of a new run, retried after
    // 1 s, not after the back-off that the earlier failures had built up (8 s). The restart holds
    // this thread until the new relay listens, so the endpoint sees the loss only after it: the
    // time runs from the loss it saw.
    relay.restart();
    EXPECT_TRUE(co_await within(io, [&] { return kind() != RelayState::connected; }, 30s));
    auto lost = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await within(io, [&] { return kind() == RelayState::connected; }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 6s);
    desk->close();
  });
}

}  // namespace
}  // namespace pellora::overlay
