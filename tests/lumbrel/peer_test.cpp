// The node against the test peer, which speaks any ALPN and prints close and reset codes: what a
// serving node answers to a bad first byte or an ALPN it does not offer, and what a served peer
// sees of a one-shot check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "node_process.h"
#include "test_relay.h"

namespace pellora::lumbrel {
namespace {

using test::NodeProcess;

// ovl-peer as a child; its standard output read line by line with a deadline.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      args.insert(args.begin(), OVL_PEER);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(OVL_PEER, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line, or "" once the output ends or 30 s pass.
  std::string line() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[512];
      auto n = ::read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Lines until one starts with `prefix` (that line), or "".
  std::string line_starting(const std::string& prefix) {
    for (;;) {
      auto l = line();
      if (l.empty() || l.rfind(prefix, 0) == 0) return l;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

std::string custom_relays(const std::string& url) {
  return R"({"mode":"custom","urls":[")" + url + R"("]})";
}

TEST(AgainstTestPeer, ServingNodeResetsABadFirstByteAndRefusesAnotherAlpn) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  NodeProcess desk(LUMBREL_EXE, {"--serve-to", "127.0.0.1:9", "--relays", custom_relays(relay.url), "--exit-with-parent"},
                   {"PELLORA_OVERLAY_RELAY_ONLY=1"});
  auto s = desk.wait_status_key("homeRelay");
  ASSERT_TRUE(s.contains("homeRelay")) << s.dump() << desk.stderr_text();
  std::string id = s["endpointId"];
  struct Case {
    std::string alpn, send, first, last;
  } cases[] = {
      {"pellora/gate/1", "02", "connected relay", "reset 1"},
      {"x/1", "", "failed the remote refused the connection: protocol x/1 is not offered", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn + " " + c.send);
    std::vector<std::string> args = {"dial", "--remote", id, "--alpn", c.alpn, "--relay", relay.url};
    if (!c.send.empty()) args.insert(args.end(), {"--send-hex", c.send});
    Peer peer(args);
    EXPECT_EQ(peer.line(), c.first);
    if (!c.last.empty()) {
      EXPECT_EQ(peer.line(), "data 0");
      EXPECT_EQ(peer.line(), c.last);
    }
  }
  EXPECT_TRUE(desk.running());
}

TEST(AgainstTestPeer, ACheckClosesWithCheckedAndRecordsItsTimings) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  // Relay-only: the check stays on the relay, so its one close is the check's own.
  Peer desk({"serve", "--alpn", "pellora/gate/1", "--relay", relay.url, "--relay-only"});
  auto id = desk.line_starting("id ");
  ASSERT_EQ(id.size(), 3u + 64u);
  ASSERT_EQ(desk.line(), "ready");
  NodeProcess phone(LUMBREL_EXE, {"--remote", id.substr(3), "--remote-relays", relay.url, "--check"}, {});
  EXPECT_EQ(phone.wait(), 0) << phone.stderr_text();
  auto s = phone.status();
  EXPECT_FALSE(s.contains("proxyAddress"));
  EXPECT_TRUE(s["startup"].contains("remoteMs"));
  EXPECT_EQ(s["startup"]["direct"], false);
  EXPECT_EQ(s["homeRelay"], relay.url);
  EXPECT_EQ(desk.line_starting("close "), "close 0 checked");
}

}  // namespace
}  // namespace pellora::lumbrel
