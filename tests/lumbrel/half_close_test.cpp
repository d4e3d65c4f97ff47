// The ends of carried connections through real nodes: a phone's local client on one side, a
// target behind the desk on the other, each end's half-close, reset or silence passed across as
// the other end's clean end of data.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "echo_service.h"
#include "node_process.h"
#include "test_relay.h"

namespace pellora::lumbrel {
namespace {

using test::NodeProcess;
using namespace std::chrono_literals;

// A loopback listener whose accepted connections the test takes one by one.
class Target {
 public:
  Target() {
    std::uint16_t port = 0;
    std::tie(fd_, port) = test::loopback_listener();
    address = "127.0.0.1:" + std::to_string(port);
  }
  ~Target() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next connection, or -1 after 30 s.
  int take() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Whether a connection is waiting now.
  bool pending() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Nothing listens any more.
  void stop() {
    ::close(fd_);
    fd_ = -1;
  }
  std::string address;

 private:
  int fd_ = -1;
};

struct Read {
  std::string bytes;
  bool clean_end = false;  // a read gave 0 (not an error, not a time-out)
  int error = 0;
};

// Reads until the end of data, an error or 30 s without progress.
Read read_to_end(int fd) {
  Read r;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return r;
    auto n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      r.clean_end = true;
      return r;
    }
    if (n < 0) {
      r.error = errno;
      return r;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes with a reset rather than a FIN.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

std::string custom_relays(const std::string& url) {
  return R"({"mode":"custom","urls":[")" + url + R"("]})";
}

class HalfClose : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
    relay = std::make_unique<overlay::TestRelay>();
    desk = std::make_unique<NodeProcess>(
        LUMBREL_EXE,
        std::vector<std::string>{"--serve-to", target.address, "--relays", custom_relays(relay->url), "--exit-with-parent"},
        std::vector<std::string>{"PELLORA_OVERLAY_RELAY_ONLY=1"});
    auto s = desk->wait_status_key("homeRelay");
    ASSERT_TRUE(s.contains("homeRelay")) << s.dump() << desk->stderr_text();
    phone = std::make_unique<NodeProcess>(
        LUMBREL_EXE, std::vector<std::string>{"--remote", s["endpointId"], "--remote-relays", relay->url,
                                              "--exit-with-parent"});
    auto p = phone->wait_status_key("proxyAddress");
    ASSERT_TRUE(p.contains("proxyAddress")) << p.dump() << phone->stderr_text();
    proxy = p["proxyAddress"];
  }
  // A local client of the phone and the target's end of the same carried connection.
  std::pair<int, int> connect_pair() {
    int client = test::connect_to(proxy);
    int far = client < 0 ? -1 : target.take();
    return {client, far};
  }

  Target target;
  std::unique_ptr<overlay::TestRelay> relay;
  std::unique_ptr<NodeProcess> desk, phone;
  std::string proxy;
};

TEST_F(HalfClose, EachEndsEndReachesTheOtherAsACleanEndOfData) {
  struct Case {
    const char* name;
    std::function<void(int client, int far)> run;
  } cases[] = {
      {"the client sends 20,000 bytes and half-closes; the target still answers",
       [](int client, int far) {
         ASSERT_TRUE(write_all(client, std::string(20000, 'c')));
         ::shutdown(client, SHUT_WR);
         auto got = read_to_end(far);
         EXPECT_TRUE(got.clean_end);
         EXPECT_EQ(got.bytes, std::string(20000, 'c'));
         ASSERT_TRUE(write_all(far, "answer"));
         ::shutdown(far, SHUT_WR);
         auto back = read_to_end(client);
         EXPECT_TRUE(back.clean_end);
         EXPECT_EQ(back.bytes, "answer");
       }},
      {"the target finishes first; the client's later bytes still arrive",
       [](int client, int far) {
         ASSERT_TRUE(write_all(far, "first"));
         ::shutdown(far, SHUT_WR);
         auto got = read_to_end(client);
         EXPECT_TRUE(got.clean_end);
         EXPECT_EQ(got.bytes, "first");
         ASSERT_TRUE(write_all(client, "late"));
         ::shutdown(client, SHUT_WR);
         auto late = read_to_end(far);
         EXPECT_TRUE(late.clean_end);
         EXPECT_EQ(late.bytes, "late");
       }},
      {"the client resets its connection; the target sees a clean end",
       [](int client, int far) {
         ASSERT_TRUE(write_all(client, "gone"));
         auto seen = std::string();
         // The bytes first, so that the reset cannot overtake them.
         while (seen.size() < 4) {
           char b[4];
           pollfd p{far, POLLIN, 0};
           ASSERT_EQ(::poll(&p, 1, 30000), 1);
           auto n = ::read(far, b, sizeof b);
           ASSERT_GT(n, 0);
           seen.append(b, static_cast<std::size_t>(n));
         }
         reset(client);
         auto got = read_to_end(far);
         EXPECT_TRUE(got.clean_end) << got.error;
         EXPECT_EQ(got.bytes, "");
       }},
      {"the target resets its connection; the client sees a clean end",
       [](int client, int far) {
         ASSERT_TRUE(write_all(client, "x"));
         reset(far);
         auto got = read_to_end(client);
         EXPECT_TRUE(got.clean_end) << got.error;
       }},
      {"neither end sends a byte",
       [](int client, int far) {
         ::shutdown(client, SHUT_WR);
         auto got = read_to_end(far);
         EXPECT_TRUE(got.clean_end);
         EXPECT_EQ(got.bytes, "");
         ::shutdown(far, SHUT_WR);
         auto back = read_to_end(client);
         EXPECT_TRUE(back.clean_end);
         EXPECT_EQ(back.bytes, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, far] = connect_pair();
    ASSERT_GE(client, 0);
    ASSERT_GE(far, 0);
    c.run(client, far);
    ::close(client);  // a second close of a reset socket fails harmlessly
    ::close(far);
  }
  // Each case had a connection of its own and left none behind.
  EXPECT_FALSE(target.pending());
}

TEST_F(HalfClose, AStreamTheDeskResetsEndsTheLocalConnectionCleanly) {
  // Nothing behind the desk: it resets the stream, and the client reads the end of data.
  target.stop();
  int client = test::connect_to(proxy);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(write_all(client, "anyone?"));
  auto got = read_to_end(client);
  EXPECT_TRUE(got.clean_end) << got.error;
  EXPECT_EQ(got.bytes, "");
  ::close(client);
  // The node's connection survived: both nodes still run.
  EXPECT_TRUE(phone->running());
  EXPECT_TRUE(desk->running());
}

}  // namespace
}  // namespace pellora::lumbrel
