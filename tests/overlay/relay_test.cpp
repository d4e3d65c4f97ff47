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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "overlay/endpoint.h"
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
  auto phone = Endpoint::create(io.get_executor(), NodeKey::generate(), {{}, true, {}, std::nullopt});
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
                                 {{"pellora/gate/1"}, true, {relay.url}, c.token});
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
                               {{"pellora/gate/1"}, true, {relay.url}, std::string("T")});
  ASSERT_TRUE(desk->bind());
  run(io, [&]() -> awaitable<void> {
    co_await until(io, [&] { return desk->relays()[0].kind == RelayState::connected; });
    desk->close();
  });
}

}  // namespace
}  // namespace pellora::overlay
