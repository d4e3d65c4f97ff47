// The rules that keep a node bounded against its peers, each on its own: the backlog rule at given
// instants, the memory of first handshake messages, a relay route past its bound (its relay
// connection played by the test), and an initiator with nothing to say after its handshake.

#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "overlay/relay_client.h"
#include "overlay/replay_guard.h"
#include "overlay/secure_channel.h"
#include "overlay/send_backlog.h"
#include "overlay/tcp_carrier.h"

namespace pellora::overlay {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(SendBacklog, APeerIsCutOffOnlyAfterAWholeGracePastTheBound) {
  SendBacklog backlog({100, 1000ms});
  const auto t0 = std::chrono::steady_clock::time_point{};
  struct Step {
    int at_ms;
    std::size_t add, remove;
    bool over, overdue;
  } steps[] = {
      {0, 100, 0, false, false},    // at the bound is within it
      {0, 1, 0, true, false},       // past it: the grace starts
      {999, 0, 0, true, false},
      {999, 0, 50, false, false},   // the burst drained in time
      {1200, 60, 0, true, false},   // past again: the grace starts over
      {2199, 0, 0, true, false},
      {2200, 5, 0, true, true},     // a whole grace past the bound
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    auto now = t0 + std::chrono::milliseconds(s.at_ms);
    if (s.add) backlog.add(s.add, now);
    if (s.remove) backlog.remove(s.remove);
    EXPECT_EQ(backlog.over(), s.over);
    EXPECT_EQ(backlog.overdue(now), s.overdue);
  }
}

TEST(ReplayGuard, AFirstMessageIsAnsweredOnceWhileItIsRemembered) {
  ReplayGuard guard(std::chrono::minutes(5), 3);
  const auto t0 = std::chrono::steady_clock::time_point{};
  auto key = [](std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
  };
  struct Step {
    const char* what;
    std::uint8_t key;
    std::chrono::seconds at;
    bool first;
  } steps[] = {
      {"a new key", 1, 0s, true},
      {"its copy", 1, 10s, false},
      {"another key", 2, 20s, true},
      {"the first one's copy just before it is forgotten", 1, 299s, false},
      {"a copy once the first is forgotten", 1, 301s, true},
      {"the guard full", 3, 302s, true},
      {"one more key pushes out the oldest", 4, 303s, true},
      {"the pushed-out key", 2, 304s, true},
      {"a key still held", 4, 305s, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(guard.first_sighting(key(s.key), t0 + s.at), s.first);
    EXPECT_LE(guard.size(), 3u);
  }
}

// The relay connection under a route, played by the test: it keeps what the route queues until
// the test says it was written.
class HeldLink : public RouteLink {
 public:
  explicit HeldLink(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  bool send(const Key32&, std::uint64_t, std::vector<std::uint8_t>, std::weak_ptr<RelayCarrier>,
            std::size_t cost) override {
    queued.push_back(cost);
    return true;
  }
  void forget(const Key32&, std::uint64_t) override { forgotten = true; }
  const asio::any_io_executor& executor() const override { return ex_; }
  void write_all(RelayCarrier& route) {
    while (!queued.empty()) {
      route.sent(queued.front());
      queued.pop_front();
    }
  }
  std::deque<std::size_t> queued;
  bool forgotten = false;

 private:
  asio::any_io_executor ex_;
};

TEST(RelayRoute, PastItsBoundARouteHoldsWhatArrivesAndEndsUnlessTheRelayCatchesUp) {
  struct Case {
    const char* name;
    bool relay_catches_up;
    std::size_t arriving;  // bytes that arrive while the route is past its bound
    bool ended;
    std::size_t delivered;
  } cases[] = {
      {"the relay writes it all within the grace", true, 100, false, 2},
      {"the relay writes nothing", false, 100, true, 0},
      {"more arrives than the bound while nothing leaves", false, 2000, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto link = std::make_shared<HeldLink>(io.get_executor());
    auto route = std::make_shared<RelayCarrier>(link, Key32{}, 1, BacklogLimits{1000, 200ms});
    std::size_t delivered = 0;
    std::optional<std::string> ended;
    route->start([&](std::vector<std::uint8_t>) { ++delivered; }, [&](std::string why) { ended = why; });
    route->send_record(std::vector<std::uint8_t>(1000));  // past the bound with its cost
    route->deliver(std::vector<std::uint8_t>(c.arriving));
    route->deliver(std::vector<std::uint8_t>(c.arriving));
    EXPECT_EQ(delivered, 0u);  // held while past the bound
    asio::steady_timer later(io, 100ms);
    later.async_wait([&](boost::system::error_code) {
      if (c.relay_catches_up) link->write_all(*route);
    });
    io.run_for(500ms);
    EXPECT_EQ(ended.has_value(), c.ended) << ended.value_or("");
    if (ended) {
      EXPECT_EQ(*ended, "the peer stopped reading");
      EXPECT_TRUE(link->forgotten);
    }
    EXPECT_EQ(delivered, c.delivered);
  }
}

TEST(FirstRecord, AnInitiatorWithNothingToSayKeepsItsConnectionPastTheResponderLimit) {
  crypto_init();
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto desk = NodeKey::generate(), phone = NodeKey::generate();
  std::shared_ptr<Connection> served, dialled;
  bool done = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    AcceptPolicy policy;
    policy.alpns = {"x/1"};
    auto c = co_await Connection::accept(TcpCarrier::create(std::move(s)), desk, policy, 300ms);
    EXPECT_TRUE(c);
    if (c) served = *c;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    tcp::socket s(io);
    co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto c = co_await Connection::dial(TcpCarrier::create(std::move(s)), phone, desk.public_key, "x/1", 5s);
    EXPECT_TRUE(c);
    if (!c) co_return;
    dialled = *c;
    // Quiet for three times the responder's limit.
    asio::steady_timer quiet(io, 900ms);
    co_await quiet.async_wait(asio::use_awaitable);
    EXPECT_TRUE(served && served->is_open());
    auto stream = co_await dialled->open_bi();
    EXPECT_TRUE(stream);
    if (stream && served) {
      std::vector<std::uint8_t> hi{'h', 'i'};
      EXPECT_TRUE(co_await stream->send.write(hi));
      stream->send.finish();
      auto in = co_await served->accept_bi();
      EXPECT_TRUE(in);
      if (in) {
        std::vector<std::uint8_t> buf(8);
        auto n = co_await in->recv.read_some(buf);
        EXPECT_TRUE(n && *n == 2);
      }
    }
    done = true;
    dialled->close(0, "done");
  }, asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace pellora::overlay
