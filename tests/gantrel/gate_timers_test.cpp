// The gate's timers on a fake clock: the handshake deadline and the revocation sweep, with the
// server run in-process and reached over loopback.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "gantrel/gate_server.h"
#include "gantrel/host_key.h"
#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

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

TEST(GantrelTimers, SilentClientIsDroppedAtFifteenSeconds) {
  // The server and its threads live for the rest of the test process.
  static test::TempDir dir;
  static FakeClock clock;
  clock.now = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  auto key = load_or_create_key(dir.path + "/ssh_host_ed25519_key");
  ASSERT_TRUE(key);
  auto* server = new GateServer(GateConfig{dir.path, "127.0.0.1:9", "s"}, std::move(*key), clock);
  auto lan = tcp_listen("127.0.0.1:0");
  auto overlay = tcp_listen("127.0.0.1:0");
  ASSERT_TRUE(lan && overlay);
  int port = std::stoi(lan->address.substr(lan->address.rfind(':') + 1));
  std::thread([server, l = std::move(*lan), o = std::move(*overlay)]() mutable {
    server->run(std::move(l), std::move(o));
  }).detach();

  int fd = connect_to(port);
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
  clock.now = clock.now + 14000;
  EXPECT_FALSE(closed_by_peer(fd, 300));
  clock.now = clock.now + 1000;
  EXPECT_TRUE(closed_by_peer(fd, 10000));
  ::close(fd);
}

}  // namespace
}  // namespace pellora::gantrel
