// Serve and dial mode end to end on loopback, in one process: a desk node serving an echo
// service, a phone node dialling it directly.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "lumbrel/dial_mode.h"
#include "lumbrel/serve_mode.h"

namespace pellora::lumbrel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Echoes every connection and passes the client's half-close back.
awaitable<void> echo_one(tcp::socket s) {
  // One buffer is enough because each chunk is written back whole before the next read. It lives
  // in the coroutine frame, so it stays valid while the read or write is suspended.
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  // The overload with an error code does not throw when the client has already gone.
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The coroutine shares ownership of the acceptor, so it stays alive across a suspended accept.
// `connections` is a plain pointer and must outlive the loop; here it points into the World.
awaitable<void> echo_server(std::shared_ptr<tcp::acceptor> acceptor, int* connections) {
  for (;;) {
    boost::system::error_code ec;
    auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Only a closed acceptor ends the loop. Other errors are retried after a pause, which also
      // keeps a lasting error from spinning on the one thread.
      if (!acceptor->is_open()) co_return;
      // Out of descriptors for a moment: try again shortly.
      asio::steady_timer pause(acceptor->get_executor(), 5ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    ++*connections;
    asio::co_spawn(acceptor->get_executor(), echo_one(std::move(s)), asio::detached);
  }
}

struct Folder {
  std::filesystem::path path;
  Folder() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumbrel-modes-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  // Gives null while there is no file, and a discarded value for text that does not parse, since
  // the last argument turns exceptions off. Neither is an object, so `status_with` simply tries
  // again.
  nlohmann::json status() const {
    std::ifstream in(path / "status.json");
    if (!in) return nullptr;
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str(), nullptr, false);
  }
};

// Both nodes, the echo service and the test body share one io_context run by one thread, so
// nothing here needs a lock, but a blocking call in a body stops everything. `io` comes first so
// that it is destroyed last, after the acceptor and endpoints built on it.
struct World {
  asio::io_context io;
  std::shared_ptr<tcp::acceptor> echo;
  int echo_connections = 0;
  std::shared_ptr<overlay::Endpoint> desk, phone;
  Folder desk_dir, phone_dir;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  World() {
    // Port 0 lets the kernel choose, so tests ask `local_endpoint()` for the real port. The
    // acceptor listens from here on, and connections queue until `start_echo` takes them.
    echo = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    desk = overlay::Endpoint::create(io.get_executor(), overlay::NodeKey::generate(), {{kGateAlpn}, false, {}, std::nullopt, std::nullopt, false, {}});
    phone = overlay::Endpoint::create(io.get_executor(), overlay::NodeKey::generate(), {});
    EXPECT_TRUE(desk->bind());
    EXPECT_TRUE(phone->bind());
  }
  overlay::RemoteAddress desk_address() {
    // Dereferences the port, so the desk must be bound. The middle list is left empty and loopback
    // is the one direct address.
    return {desk->key().public_key, {}, {{asio::ip::make_address("127.0.0.1"), *desk->direct_port()}}};
  }
  void start_echo() { asio::co_spawn(io, echo_server(echo, &echo_connections), asio::detached); }
  void start_serve(tcp::endpoint target) {
    // The 1 is the startup's backend time; it comes back as `backendMs` in the desk's status.
    asio::co_spawn(io, serve(desk, target, desk_dir.path, OverlayNodeStartup{1, {}, {}, {}}, start), asio::detached);
  }
  // Runs `body` beside whatever was spawned before. Stopping the context at the end is what
  // returns early, as the serve, dial and echo loops would otherwise keep it busy for the full 60
  // s. A body that hangs or throws leaves `done` false and fails the test. The context stays
  // stopped afterwards, so a World is good for one run.
  void run(std::function<awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await body();
      done = true;
      io.stop();
    }, asio::detached);
    io.run_for(60s);
    EXPECT_TRUE(done);
  }
  // Waits, on the executor, until the folder's status has `key`.
  awaitable<nlohmann::json> status_with(const Folder& f, const char* key) {
    asio::steady_timer t(io);
    for (;;) {
      auto s = f.status();
      if (s.is_object() && s.contains(key)) co_return s;
      // A timer instead of a sleep, because the coroutine that writes the status needs this same
      // thread. There is no limit here; the 60 s in `run` bound the wait.
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

// Sends all of `text`, half-closes, then collects the answer up to its end. Reading starts only
// after the whole text is written, so until then whatever is echoed waits in the buffers along the
// path.
awaitable<std::string> echo_through(asio::io_context& io, const std::string& address, const std::string& text) {
  auto colon = address.rfind(':');
  tcp::socket s(io);
  co_await s.async_connect({asio::ip::make_address(address.substr(0, colon)),
                            static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))},
                           asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
  // The half-close is what lets the far side see the end and finish; without it the read loop
  // below would wait for more.
  s.shutdown(tcp::socket::shutdown_send);
  std::string back;
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    back.append(buf.data(), n);
  }
  co_return back;
}

TEST(Modes, DialCarriesLocalConnectionsToTheServedTarget) {
  World w;
  w.start_echo();
  w.start_serve(w.echo->local_endpoint());
  w.run([&]() -> awaitable<void> {
    DialMode mode{{w.desk->key().public_key, {}}, "127.0.0.1:0", false};
    // Spawned and not awaited, because a proxying dial keeps running; the status file tells when
    // the proxy is ready.
    asio::co_spawn(w.io, run_dial(w.phone, mode, w.desk_address(), w.phone_dir.path,
                                  OverlayNodeStartup{2, {}, {}, {}}, w.start), asio::detached);
    auto status = co_await w.status_with(w.phone_dir, "proxyAddress");
    EXPECT_EQ(status["endpointId"], overlay::endpoint_id_text(w.phone->key().public_key));
    EXPECT_EQ(status["startup"]["direct"], true);
    EXPECT_TRUE(status["startup"].contains("remoteMs"));
    std::string proxy = status["proxyAddress"];
    EXPECT_EQ(proxy.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(proxy, "127.0.0.1:0");

    std::string mib(1024 * 1024, '\0');
    // Steps of 7 pass through all 256 byte values before repeating (i = 37 gives 259, stored as
    // 3), so swapped or shifted pieces show up as well as missing ones.
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i * 7);
    EXPECT_EQ(co_await echo_through(w.io, proxy, mib), mib);
    // A second local connection: a second stream on the same connection.
    EXPECT_EQ(co_await echo_through(w.io, proxy, "again"), "again");
    EXPECT_EQ(w.echo_connections, 2);
    auto desk_status = w.desk_dir.status();
    EXPECT_EQ(desk_status["endpointId"], overlay::endpoint_id_text(w.desk->key().public_key));
    // Compares the whole object, so a time that was never set must be left out and not written as
    // null or 0.
    EXPECT_EQ(desk_status["startup"], nlohmann::json({{"backendMs", 1}}));
  });
}

TEST(Modes, CheckConnectsRecordsAndClosesWithChecked) {
  World w;
  w.run([&]() -> awaitable<void> {
    DialMode mode{{w.desk->key().public_key, {}}, "127.0.0.1:0", true};
    // Awaited, because a check ends by itself. No serve runs in this test, so the desk's incoming
    // connection is left for the `accept` below.
    auto result = co_await run_dial(w.phone, mode, w.desk_address(), w.phone_dir.path,
                                    OverlayNodeStartup{2, {}, {}, {}}, w.start);
    EXPECT_TRUE(result);
    auto status = w.phone_dir.status();
    EXPECT_FALSE(status.contains("proxyAddress"));
    EXPECT_EQ(status["startup"]["direct"], true);
    auto in = co_await w.desk->accept();
    EXPECT_TRUE(in);
    // The ASSERT macros use a plain `return`, which a coroutine may not contain, hence EXPECT
    // followed by `co_return`.
    if (!in) co_return;
    co_await in->wait_closed();
    EXPECT_EQ(in->closed()->code, 0u);
    EXPECT_EQ(in->closed()->reason, "checked");
  });
}

TEST(Modes, NoAnswerIsClassifiedAndWritten) {
  World w;
  w.run([&]() -> awaitable<void> {
    // The desk's port, closed: nobody answers.
    auto addr = w.desk_address();
    w.desk->close();
    // Binding a port and releasing it gives an address where nothing listens. Only the desk's id
    // is kept from `addr`.
    tcp::acceptor gone(w.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr.direct = {gone.local_endpoint()};
    gone.close();
    DialMode mode{{addr.id, {}}, "127.0.0.1:0", true};
    auto result = co_await run_dial(w.phone, mode, addr, w.phone_dir.path, OverlayNodeStartup{}, w.start);
    EXPECT_FALSE(result);
    auto status = w.phone_dir.status();
    EXPECT_EQ(status["errorCode"], "network_unavailable");
  });
  // With a connected relay the fault lies with the remote host. A relay that refused outranks one
  // that is connected, and with no relays at all the network is blamed.
  std::vector<overlay::RelayState> connected{{overlay::RelayState::connected, "https://r.test/", ""}};
  std::vector<overlay::RelayState> denied{{overlay::RelayState::connected, "https://a.test/", ""},
                                          {overlay::RelayState::failed, "https://r.test/", "refused"}};
  EXPECT_EQ(classify_dial_failure(connected), remote_host_unavailable);
  EXPECT_EQ(classify_dial_failure(denied), relay_denied);
  EXPECT_EQ(classify_dial_failure({}), network_unavailable);
}

TEST(Modes, ServeResetsBadPreamblesAndUnreachableTargets) {
  World w;
  // A target port with nothing behind it yet.
  auto target = w.echo->local_endpoint();
  w.echo->close();
  w.start_serve(target);
  w.run([&]() -> awaitable<void> {
    // Connects through the overlay itself and not through `run_dial`, so that the test writes each
    // stream's first byte.
    auto conn = co_await w.phone->connect(w.desk_address(), kGateAlpn, 5s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // 0x02 is turned down for the byte itself. 0x01 is accepted, so that stream gets as far as the
    // closed target and is reset with the other code.
    struct Case {
      std::uint8_t first;
      std::uint32_t code;
    } cases[] = {{0x02, kResetBadPreamble}, {0x01, kResetTargetUnreachable}};
    for (const auto& c : cases) {
      auto s = co_await (*conn)->open_bi();
      co_await s->send.write({&c.first, 1});
      std::array<std::uint8_t, 16> buf;
      auto r = co_await s->recv.read_some(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, overlay::StreamError::reset);
        EXPECT_EQ(r.error().code, c.code);
      }
    }
    // A reset ends its stream alone; the connection must survive both cases, as the next stream
    // uses it.
    EXPECT_FALSE((*conn)->closed());
    // The listener comes back: the next stream is forwarded.
    w.echo = std::make_shared<tcp::acceptor>(w.io);
    w.echo->open(target.protocol());
    // Has to come between `open` and `bind` to count for the bind. The port must be the old one,
    // because serve was given that target at the start.
    w.echo->set_option(tcp::acceptor::reuse_address(true));
    w.echo->bind(target);
    w.echo->listen();
    w.start_echo();
    auto s = co_await (*conn)->open_bi();
    // The escape ends at `h`, which is no hex digit; text starting with a to f would be read as
    // part of it. Serve takes the 0x01 off, so only "hello" comes back.
    std::string text = "\x01hello";
    co_await s->send.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    s->send.finish();
    std::string back;
    std::array<std::uint8_t, 64> buf;
    for (;;) {
      auto r = co_await s->recv.read_some(buf);
      if (!r || *r == 0) break;
      back.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    EXPECT_EQ(back, "hello");
  });
}

TEST(Modes, RelayWatchGivesHomeRelayOrDenial) {
  OverlayNodeStatus base;
  base.endpointId = "id";
  base.startup = OverlayNodeStartup{5, {}, {}, {}};
  // The same variable goes into each call, which is how the 20 from the second call is still
  // reported at 40.
  std::optional<std::uint64_t> online;
  using RS = overlay::RelayState;
  auto s1 = status_for_relays(base, {{RS::failed, "https://a.test/", ""}}, online, 10);
  // A failed relay without an error text is neither a home relay nor a denial.
  EXPECT_EQ(s1.homeRelay, std::nullopt);
  EXPECT_EQ(s1.errorCode, std::nullopt);
  auto s2 = status_for_relays(base, {{RS::failed, "https://a.test/", "no"}, {RS::connected, "https://b.test/", ""}},
                              online, 20);
  EXPECT_EQ(s2.homeRelay, "https://b.test/");
  EXPECT_EQ(s2.startup->onlineMs, 20u);
  auto s3 = status_for_relays(base, {{RS::failed, "https://b.test/", "relay https://b.test/ refused this node (HTTP 403)"}},
                              online, 30);
  EXPECT_EQ(s3.errorCode, "relay_denied");
  auto s4 = status_for_relays(base, {{RS::connected, "https://b.test/", ""}}, online, 40);
  EXPECT_EQ(s4.startup->onlineMs, 20u);  // kept from the first time
}

TEST(Modes, HalfClosesPassBothWays) {
  World w;
  // A target that reads everything, then answers, then closes: the client's half-close must
  // reach it as the end of the stream, and its answer must still come back.
  tcp::acceptor target(w.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::size_t target_got = 0;
  asio::co_spawn(w.io, [&]() -> awaitable<void> {
    auto s = co_await target.async_accept(asio::use_awaitable);
    std::array<char, 4096> buf;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      target_got += n;
    }
    co_await asio::async_write(s, asio::buffer(std::string("reply")), asio::use_awaitable);
    s.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  w.start_serve(target.local_endpoint());
  w.run([&]() -> awaitable<void> {
    DialMode mode{{w.desk->key().public_key, {}}, "127.0.0.1:0", false};
    asio::co_spawn(w.io, run_dial(w.phone, mode, w.desk_address(), w.phone_dir.path,
                                  OverlayNodeStartup{}, w.start), asio::detached);
    auto status = co_await w.status_with(w.phone_dir, "proxyAddress");
    // The target answers only after seeing the end of the stream, so a lost half-close would leave
    // both sides waiting until `run` gives up.
    EXPECT_EQ(co_await echo_through(w.io, status["proxyAddress"], std::string(20000, 'z')), "reply");
    // Exactly 20000, not 20001: the leading 0x01 that serve expects on a stream must not reach the
    // target.
    EXPECT_EQ(target_got, 20000u);
  });
}

TEST(Modes, RunningOutOfDescriptorsDoesNotEndTheProxy) {
  World w;
  w.start_echo();
  w.start_serve(w.echo->local_endpoint());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  bool dial_ended = false;
  w.run([&]() -> awaitable<void> {
    DialMode mode{{w.desk->key().public_key, {}}, "127.0.0.1:0", false};
    // Wrapped so that the flag shows whether `run_dial` returned, which it must not do while
    // accepts fail.
    asio::co_spawn(w.io, [&]() -> awaitable<void> {
      co_await run_dial(w.phone, mode, w.desk_address(), w.phone_dir.path, OverlayNodeStartup{}, w.start);
      dial_ended = true;
    }, asio::detached);
    auto status = co_await w.status_with(w.phone_dir, "proxyAddress");
    std::string proxy = status["proxyAddress"];
    auto colon = proxy.rfind(':');
    tcp::endpoint to{asio::ip::make_address(proxy.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(proxy.substr(colon + 1)))};
    // 80 local connections while the process may hold only a few more descriptors.
    std::vector<tcp::socket> clients;
    // Connected before the limit drops, because the client sockets take descriptors from this same
    // process.
    for (int i = 0; i < 80; ++i) {
      clients.emplace_back(w.io);
      co_await clients.back().async_connect(to, asio::use_awaitable);
    }
    rlimit tight = old;
    // Lowers the soft limit only, so it can be raised again without privileges. Descriptors
    // already open stay valid; just new ones are refused.
    tight.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    asio::steady_timer t(w.io);
    // Let the proxy run into the limit: it accepts until descriptors run out.
    for (int i = 0; i < 20; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Gives the clients' descriptors back before the proxy is tried again.
    clients.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(dial_ended);
    // The flag alone would not reveal an accept loop that had stalled, so a fresh connection has
    // to be carried too.
    EXPECT_EQ(co_await echo_through(w.io, proxy, "still carried"), "still carried");
    EXPECT_FALSE(dial_ended);
  });
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace pellora::lumbrel
