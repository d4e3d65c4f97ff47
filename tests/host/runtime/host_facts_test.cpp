/*
 * Checks the host facts against real loopback sockets and the live /proc of the test process, so
 * no outside network is needed. Each network test opens one listening port and one bound port that
 * refuses, then builds address texts from the two numbers. The remaining tests read the same fact
 * straight from the system and compare it with the function's answer, so they hold whatever the
 * machine's own values are.
 */
#include "host/runtime/host_facts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/unique_fd.h"

namespace pellora::state {
namespace {

using platform::UniqueFd;

// A TCP socket bound to 127.0.0.1 on a port the system picks; listening when asked.
struct LoopbackPort {
  // Owns the socket. The port stays taken for as long as this struct lives, so it must outlive the
  // checks that use its number.
  UniqueFd fd;
  std::uint16_t port = 0;
  explicit LoopbackPort(bool listen) {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // In: the room in a. The call then overwrites a, replacing port 0 of the bind with the one the
    // system picked.
    socklen_t len = sizeof(a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
  }
};

TEST(HostFacts, TcpReachableParsesAddressesWithoutLookup) {
  LoopbackPort open(true);
  // Bound but not listening: connections are refused, and no one else can take the port meanwhile.
  LoopbackPort closed(false);
  const std::string p = std::to_string(open.port);
  struct Row {
    std::string address;
    bool reachable;
  };
  const Row rows[] = {
      {"127.0.0.1:" + p, true},
      // A name is never looked up, so even a name for the listening address gives false.
      {"localhost:" + p, false},
      {"localhost:80", false},
      {"127.0.0.1:" + std::to_string(closed.port), false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:8x", false},
      {":" + p, false},
      {"[127.0.0.1]:" + p, false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_reachable(r.address), r.reachable);
    // The time limit holds for refused and malformed addresses as well as for the one that
    // connects.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  }
}

TEST(HostFacts, ProbeInternetTakesTheFirstTargetThatConnects) {
  LoopbackPort open(true);
  LoopbackPort closed(false);
  const std::string up = std::to_string(open.port);
  const std::string down = std::to_string(closed.port);
  using std::chrono::milliseconds;
  // The refused target comes first, so true can only come from moving on to the second. That one
  // is a name, which this function does resolve, unlike tcp_reachable.
  EXPECT_TRUE(probe_internet({"127.0.0.1:" + down, "localhost:" + up}, milliseconds(500)));
  EXPECT_FALSE(probe_internet({"127.0.0.1:" + down, "no-colon", "127.0.0.1:" + down}, milliseconds(500)));
  EXPECT_FALSE(probe_internet({}, milliseconds(500)));
  EXPECT_EQ(probe_internet_targets().size(), 3u);
}

TEST(HostFacts, ProcessSessionIdReadsProc) {
  std::ifstream in("/proc/self/sessionid");
  std::string text;
  std::getline(in, text);
  // 4294967295 is 2^32 - 1, which the kernel reports when no session id was set, so it counts as
  // no value.
  if (text.empty() || text == "4294967295") {
    EXPECT_EQ(process_session_id(), std::nullopt);
  } else {
    EXPECT_EQ(process_session_id(), static_cast<std::uint32_t>(std::stoul(text)));
  }
  EXPECT_EQ(process_integrity_rid(), std::nullopt);
}

TEST(HostFacts, ComputerNameIsTheHostName) {
  char buf[256] = {};
  // Leaving out the last byte keeps its zero, so buf ends properly even if the name is cut.
  ASSERT_EQ(::gethostname(buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(host_computer_name(), buf);
}

}  // namespace
}  // namespace pellora::state
