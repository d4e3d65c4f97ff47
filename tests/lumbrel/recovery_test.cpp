// Nodes as processes around a relay that stops, dies and comes back on loopback: a prompt end
// while the relay hangs, and a serving node's status that changes only when its text does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "echo_service.h"
#include "node_process.h"
#include "test_relay.h"

namespace pellora::lumbrel {
namespace {

using test::EchoService;
using test::NodeProcess;
using namespace std::chrono_literals;

std::string custom_relays(const std::vector<std::string>& urls) {
  std::string out = R"({"mode":"custom","urls":[)";
  for (std::size_t i = 0; i < urls.size(); ++i) out += (i ? ",\"" : "\"") + urls[i] + "\"";
  return out + "]}";
}

TEST(Recovery, TheEndOfStandardInputEndsBothModesPromptlyWhileTheRelayHangs) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  EchoService echo;
  NodeProcess desk(LUMBREL_EXE,
                   {"--serve-to", echo.address(), "--relays", custom_relays({relay.url}), "--exit-with-parent"},
                   {"PELLORA_OVERLAY_RELAY_ONLY=1"});
  auto desk_status = desk.wait_status_key("homeRelay");
  ASSERT_TRUE(desk_status.contains("homeRelay")) << desk_status.dump() << desk.stderr_text();
  NodeProcess phone(LUMBREL_EXE, {"--remote", desk_status["endpointId"], "--remote-relays", relay.url,
                                  "--exit-with-parent"});
  auto phone_status = phone.wait_status_key("proxyAddress");
  ASSERT_TRUE(phone_status.contains("proxyAddress")) << phone_status.dump() << phone.stderr_text();
  ASSERT_EQ(test::echo_through(phone_status["proxyAddress"], "before"), "before");

  // The relay still holds its sockets but answers nothing.
  ASSERT_GT(relay.pid, 0);
  ASSERT_EQ(::kill(relay.pid, SIGSTOP), 0);
  for (auto* node : {&phone, &desk}) {
    auto began = std::chrono::steady_clock::now();
    int status = node->close_stdin_and_wait();
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << node->stderr_text();
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// A relay URL whose port takes connections and drops them at once: a relay that always fails,
// without an error text. Counts the connections.
class DeadRelay {
 public:
  DeadRelay() {
    std::uint16_t port = 0;
    std::tie(fd_, port) = test::loopback_listener();
    url = "https://127.0.0.1:" + std::to_string(port) + "/";
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0 || stop_) return;
        if (!(p.revents & POLLIN)) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
        ++accepted;
      }
    });
  }
  ~DeadRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Waits until more than `seen` connections came, at most 30 s.
  bool wait_beyond(int seen) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (accepted <= seen) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string url;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The inode behind a path.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Recovery, TheServeStatusIsWrittenOnlyOnChangeAndKeepsItsFirstOnlineTime) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  DeadRelay dead;
  NodeProcess desk(LUMBREL_EXE, {"--serve-to", "127.0.0.1:9", "--relays", custom_relays({relay.url, dead.url}),
                                 "--exit-with-parent"},
                   {"PELLORA_OVERLAY_RELAY_ONLY=1"});
  auto first = desk.wait_status_key("homeRelay");
  ASSERT_EQ(first["homeRelay"], relay.url) << first.dump() << desk.stderr_text();
  auto online = first["startup"]["onlineMs"];
  ASSERT_TRUE(online.is_number()) << first.dump();

  // Every write replaces the file: holding the current one open keeps its inode from being
  // handed to a new file, so a changed inode means a write.
  auto path = desk.folder() / "status.json";
  int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto text = desk.status_text();
  auto ino = inode_of(path);
  // Hints: the failed relay is dialled again at once (its state goes round, the status text
  // stays), the live one is pinged and answers.
  for (int i = 0; i < 3; ++i) {
    int seen = dead.accepted;
    ASSERT_TRUE(desk.send_hint());
    ASSERT_TRUE(dead.wait_beyond(seen));
  }
  // Three more rounds of the failed relay's own back-off (1 s, 2 s, 4 s): by then an unanswered
  // ping would have had the live relay dialled again, which the status would show.
  ASSERT_TRUE(dead.wait_beyond(dead.accepted + 2));
  EXPECT_EQ(inode_of(path), ino) << "the status was written again without a change";
  EXPECT_EQ(desk.status_text(), text);
  ::close(held);

  // The relay dies: no relay is connected and none failed with a text, so the status is the base
  // status without an error. It comes back: homeRelay again, with the first onlineMs.
  relay.kill();
  auto lost = desk.wait_status([](const nlohmann::json& s) { return !s.contains("homeRelay"); });
  EXPECT_FALSE(lost.contains("homeRelay")) << lost.dump();
  EXPECT_FALSE(lost.contains("errorCode")) << lost.dump();
  EXPECT_FALSE(lost["startup"].contains("onlineMs")) << lost.dump();
  relay.launch(relay.port);
  auto back = desk.wait_status_key("homeRelay");
  EXPECT_EQ(back["homeRelay"], relay.url) << back.dump();
  EXPECT_EQ(back["startup"]["onlineMs"], online) << back.dump();
}

}  // namespace
}  // namespace pellora::lumbrel
