// The app channel under load and at its ends: the real gantrel, the OpenSSH client's `ssh -W` with
// pipes the test holds, and loopback apps.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

using test::GateProcess;
using test::SshStream;
using test::TempDir;

// A gate whose app is `app`, with the key "dev" listed.
struct GateForApp {
  explicit GateForApp(int app_port) {
    state = dir.path + "/state";
    std::filesystem::create_directories(state);
    test::write_file(state + "/authorized_keys", test::make_key(dir.path, "dev") + "\n");
    gate = std::make_unique<GateProcess>(
        std::vector<std::string>{"--gate", "--state-dir", state, "--lan-listen", "127.0.0.1:0", "--app-address",
                                 "127.0.0.1:" + std::to_string(app_port), "--exit-with-parent"},
        "s3cret");
    port = gate->wait_ready(state);
  }
  std::string key() const { return dir.path + "/dev"; }
  TempDir dir;
  std::string state;
  std::unique_ptr<GateProcess> gate;
  int port = 0;
};

// Bytes that show a loss, a repeat or a swap of any 64 KiB piece.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Where two texts first differ, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
         std::to_string(i);
}

// Sends `sent` through one `ssh -W` while reading the echo in bursts: after each burst the reader
// stops until the writer finds the pipe into ssh full, the sign that everything behind it is, so
// the gate keeps waiting for the device's window while more of the app's bytes wait behind it.
std::string echo_in_bursts(int port, const std::string& key, const std::string& sent, std::size_t burst) {
  SshStream ssh(port, key);
  if (ssh.pid <= 0) return {};
  ::fcntl(ssh.in_fd, F_SETFL, ::fcntl(ssh.in_fd, F_GETFL) | O_NONBLOCK);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t stalls = 0;
  bool written = false;
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < sent.size()) {
      ssize_t n = ::write(ssh.in_fd, sent.data() + off, std::min<std::size_t>(65536, sent.size() - off));
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        {
          std::lock_guard lock(mu);
          ++stalls;
        }
        cv.notify_all();
        pollfd p{ssh.in_fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ssh.close_stdin();
    {
      std::lock_guard lock(mu);
      written = true;
    }
    cv.notify_all();
  });
  std::string got;
  got.reserve(sent.size());
  std::size_t next_pause = burst;
  char buf[65536];
  for (;;) {
    if (got.size() >= next_pause) {
      next_pause += burst;
      std::unique_lock lock(mu);
      std::uint64_t seen = stalls;
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return stalls != seen || written; });
    }
    pollfd p{ssh.out_fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;  // a stall: the caller's comparison says so
    ssize_t n = ::read(ssh.out_fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_EQ(ssh.wait_exit(20000), 0);
  return got;
}

TEST(GantrelAppChannel, SeveralMiBBothWaysWhileTheDeviceReadsInBursts) {
  // The app echoes through small socket buffers, so the whole path backs up as soon as the device
  // stops reading. The end of each stream is where the app's end of data meets bytes that still
  // wait for the device's window: several streams go through, each on its own channel.
  test::FakeApp app([](int c) {
    int small = 32 * 1024;
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(c, SHUT_WR);
  });
  GateForApp g(app.port);
  ASSERT_GT(g.port, 0) << g.gate->err_text();
  constexpr std::size_t kTotal = 16 << 20;
  constexpr std::size_t kBurst = 16 * 1024;
  constexpr int kRounds = 3;
  const std::string sent = pattern(kTotal);
  for (int round = 0; round < kRounds; ++round) {
    std::string got = echo_in_bursts(g.port, g.key(), sent, kBurst);
    ASSERT_TRUE(got == sent) << "stream " << round << ": " << first_difference(got, sent);
  }
  EXPECT_EQ(app.lines().size(), static_cast<std::size_t>(kRounds));
}

// What an app does after the header before it closes its socket, neither half-closing first.
struct AppClose {
  const char* name;
  std::function<void(int)> app;
  // What a client that keeps its side open writes once the app has closed (nothing when empty).
  std::string after_close;
};

const AppClose kAppCloses[] = {
    {"closes with the device's bytes unread (a reset)",
     [](int c) {
       ::send(c, "bye\n", 4, MSG_NOSIGNAL);
       pollfd p{c, POLLIN, 0};
       ::poll(&p, 1, 10000);
     },
     ""},
    {"closes after reading everything, then the client writes to it",
     [](int c) {
       char buf[64];
       ::read(c, buf, sizeof buf);
       ::send(c, "bye\n", 4, MSG_NOSIGNAL);
     },
     "more\n"},
};

TEST(GantrelAppChannel, AnAppThatClosesWithoutHalfClosingEndsSshW) {
  for (const auto& c : kAppCloses) {
    SCOPED_TRACE(c.name);
    test::FakeApp app(c.app);
    GateForApp g(app.port);
    ASSERT_GT(g.port, 0) << g.gate->err_text();
    SshStream ssh(g.port, g.key());
    ASSERT_GT(ssh.pid, 0);
    std::string got;
    // The first line reaches the app; its reply arrives.
    ASSERT_TRUE(ssh.write_all("hello\n"));
    EXPECT_TRUE(ssh.read_until(got, "bye\n")) << got;
    // stdin stays open: ssh ends only once the gate ends the channel's data from the app.
    EXPECT_EQ(ssh.wait_exit(30000), 0);
    EXPECT_EQ(got, "bye\n");
  }
}

TEST(GantrelAppChannel, AnAppConnectionThatEndsClosesTheChannelOfAClientThatKeepsItsSideOpen) {
  // A client that neither ends its side nor closes: only the gate can end the channel. An app that
  // left the client's bytes unread resets its connection as it closes; one that read everything
  // is written to once it has closed, and those bytes reset it.
  for (const auto& c : kAppCloses) {
    SCOPED_TRACE(c.name);
    test::FakeApp app(c.app);
    GateForApp g(app.port);
    ASSERT_GT(g.port, 0) << g.gate->err_text();
    test::LibsshClient client(g.port, g.key());
    ASSERT_TRUE(client.ok());
    std::string error;
    ssh_channel channel = client.open_app(&error);
    ASSERT_NE(channel, nullptr) << error;
    ASSERT_EQ(ssh_channel_write(channel, "hello\n", 6), 6);
    std::string got;
    EXPECT_TRUE(test::read_channel_until(channel, got, "bye\n", 30000)) << got;
    if (!c.after_close.empty()) {
      // The gate keeps the channel while only the app's direction has ended.
      ASSERT_TRUE(app.wait_closed(1));
      const auto size = static_cast<int>(c.after_close.size());
      EXPECT_EQ(ssh_channel_write(channel, c.after_close.data(), static_cast<std::uint32_t>(size)), size);
    }
    // The end of data, then the close; each session open is a round trip that takes in what came.
    EXPECT_TRUE(test::wait_until(
        [&] {
          ssh_channel other = client.open_session();
          if (other != nullptr) ssh_channel_free(other);
          return ssh_channel_is_eof(channel) && ssh_channel_is_closed(channel);
        },
        30000));
    ssh_channel_free(channel);
  }
}

}  // namespace
}  // namespace pellora::gantrel
