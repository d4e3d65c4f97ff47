// The gate's timers on a fake clock: the handshake deadline, the revocation sweep and keep-alives,
// with the server run in-process and reached over loopback by raw sockets and libssh clients.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "gantrel/fingerprint.h"
#include "gantrel/gate_server.h"
#include "gantrel/host_key.h"
#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

// A grant as the host makes them: 16 random bytes in URL-safe Base64.
const std::string kGrant = "Gq5sK0pXw7Vb2Lr9Tz4Ne1";

class FakeClock final : public GateClock {
 public:
  std::int64_t now_ms() override { return now; }
  std::int64_t steady_ms() override { return now; }
  std::atomic<std::int64_t> now{0};
};

// Whether the peer closed the socket (a read gives 0 or an error), waiting up to `limit_ms`.
bool closed_by_peer(int fd, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return true;  // the banner comes first; then the end
    }
  }
  return false;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A gate in this process on a fake clock, reached over loopback. The server, its clock and its
// threads live for the rest of the test process; its folder goes with the test.
struct FakeClockGate {
  explicit FakeClockGate(int app_port = 9) : clock(new FakeClock) {
    clock->now = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    auto key = load_or_create_key(dir.path + "/ssh_host_ed25519_key");
    if (!key) return;
    server = new GateServer(GateConfig{dir.path, "127.0.0.1:" + std::to_string(app_port), "s"}, std::move(*key),
                            *clock);
    auto lan = tcp_listen("127.0.0.1:0");
    auto overlay = tcp_listen("127.0.0.1:0");
    if (!lan || !overlay) return;
    port = std::stoi(lan->address.substr(lan->address.rfind(':') + 1));
    std::thread([s = server, l = std::move(*lan), o = std::move(*overlay)]() mutable {
      s->run(std::move(l), std::move(o));
    }).detach();
  }
  void advance(std::int64_t ms) { clock->now = clock->now + ms; }
  std::string key(const std::string& name) const { return dir.path + "/" + name; }
  bool live(std::size_t n) {
    return test::wait_until([&] { return server->live_connections() == n; });
  }

  test::TempDir dir;
  FakeClock* clock;
  GateServer* server = nullptr;
  int port = 0;
};

TEST(GantrelTimers, SilentClientIsDroppedAtFifteenSeconds) {
  FakeClockGate g;
  ASSERT_GT(g.port, 0);
  int fd = connect_to(g.port);
  ASSERT_GE(fd, 0);
  // The banner shows that the connection's handler runs and its deadline is set.
  std::string banner;
  ASSERT_TRUE(test::wait_until([&] {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) banner.append(buf, static_cast<std::size_t>(n));
    return banner.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(banner, "SSH-2.0-PelloraGate\r\n");
  // Before the deadline nothing happens; 15 s on the fake clock later the gate hangs up.
  g.advance(14000);
  EXPECT_FALSE(closed_by_peer(fd, 300));
  g.advance(1000);
  EXPECT_TRUE(closed_by_peer(fd, 10000));
  ::close(fd);
}

TEST(GantrelTimers, TheSweepClosesLoginsThatLostTheirRight) {
  FakeClockGate g;
  ASSERT_GT(g.port, 0);
  const std::string dev = test::make_key(g.dir.path, "dev");
  test::replace_file(g.dir.path + "/authorized_keys", dev + "\n");
  {
    test::LibsshClient client(g.port, g.key("dev"));
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(g.live(1));
    // Until the sweep runs, the login stays but a new channel is refused (administratively prohibited).
    test::replace_file(g.dir.path + "/authorized_keys", "# none\n");
    std::string error;
    EXPECT_EQ(client.open_app(&error), nullptr);
    EXPECT_NE(error.find("error (1)"), std::string::npos) << error;
    EXPECT_EQ(g.server->live_connections(), 1u);
    g.advance(500);
    EXPECT_TRUE(g.live(0));
  }
  // Deleting authorized_keys drops everyone; restoring it readmits.
  test::replace_file(g.dir.path + "/authorized_keys", dev + "\n");
  test::LibsshClient first(g.port, g.key("dev"));
  test::LibsshClient second(g.port, g.key("dev"));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(g.live(2));
  std::filesystem::remove(g.dir.path + "/authorized_keys");
  g.advance(500);
  EXPECT_TRUE(g.live(0));
  test::replace_file(g.dir.path + "/authorized_keys", dev + "\n");
  test::LibsshClient again(g.port, g.key("dev"));
  EXPECT_TRUE(again.ok());
  EXPECT_TRUE(g.live(1));
}

TEST(GantrelTimers, AnExpiredPairingLoginStaysOnlyIfItsKeyWasWritten) {
  test::FakeApp app;
  FakeClockGate g(app.port);
  ASSERT_GT(g.port, 0);
  const std::string kept = test::make_key(g.dir.path, "kept");
  test::make_key(g.dir.path, "dropped");
  test::replace_file(g.dir.path + "/pairing.json",
                     R"({"grants":[{"hash":")" + sha256_hex(kGrant) + R"(","expiresAtMs":)" +
                         std::to_string(g.clock->now + 600) + "}]}");
  test::LibsshClient paired(g.port, g.key("kept"), "pair+" + kGrant);
  test::LibsshClient unpaired(g.port, g.key("dropped"), "pair+" + kGrant);
  ASSERT_TRUE(paired.ok() && unpaired.ok());
  ASSERT_TRUE(g.live(2));
  // The host writes one key while the grant runs out.
  test::replace_file(g.dir.path + "/authorized_keys", kept + "\n");
  g.advance(1000);
  EXPECT_TRUE(g.live(1));
  std::string error;
  EXPECT_EQ(unpaired.open_app(&error), nullptr);
  // The login that stayed is now a paired key: its header has no "pairing".
  ssh_channel channel = paired.open_app(&error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_TRUE(test::wait_until([&] { return app.lines().size() == 1; }));
  EXPECT_EQ(app.lines()[0].find("pairing"), std::string::npos) << app.lines()[0];
  ssh_channel_free(channel);
}

TEST(GantrelTimers, ALoginThatStopsAnsweringIsClosedAfterAKeepAlive) {
  FakeClockGate g;
  ASSERT_GT(g.port, 0);
  test::replace_file(g.dir.path + "/authorized_keys", test::make_key(g.dir.path, "dev") + "\n");
  test::LibsshClient answering(g.port, g.key("dev"));
  test::LibsshClient silent(g.port, g.key("dev"));
  ASSERT_TRUE(answering.ok() && silent.ok());
  ASSERT_TRUE(g.live(2));
  const int answering_before = answering.unread(), silent_before = silent.unread();
  g.advance(30000);
  // Both get a keep-alive; one client answers with a packet (a channel open), the other says nothing.
  ASSERT_TRUE(test::wait_until([&] { return answering.unread() > answering_before && silent.unread() > silent_before; }));
  ssh_channel channel = answering.open_session();
  ASSERT_NE(channel, nullptr);
  ssh_channel_free(channel);
  EXPECT_EQ(g.server->live_connections(), 2u);
  g.advance(30000);
  EXPECT_TRUE(g.live(1));
  // Two more round trips, served after the gate's check of this login: it is still there.
  for (int i = 0; i < 2; ++i) {
    channel = answering.open_session();
    EXPECT_NE(channel, nullptr);
    if (channel != nullptr) ssh_channel_free(channel);
  }
  EXPECT_EQ(g.server->live_connections(), 1u);
}

}  // namespace
}  // namespace pellora::gantrel
