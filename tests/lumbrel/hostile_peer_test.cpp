// A serving node against a peer that speaks the protocol by hand, as an attacker would: a PING
// flood it never reads, more streams and connections than any device needs, a copied first
// handshake message and connections that bring nothing. The node runs as its own process, direct
// only, on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_process.h"
#include "raw_peer.h"

namespace pellora::lumbrel {
namespace {

using overlay::FrameType;
using overlay::test::RawPeer;
using test::NodeProcess;
using namespace std::chrono_literals;

// The TCP ports `pid` listens on, from its descriptors and the kernel's socket tables.
std::vector<std::uint16_t> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Resident memory of `pid` in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A loopback target that takes every connection and holds it open, counting them.
class HoldingTarget {
 public:
  HoldingTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~HoldingTarget() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }
  // The count once it has not moved for `quiet`, or after `limit`.
  std::size_t settled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    auto last = count();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      auto now = count();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= quiet) {
        break;
      }
    }
    return last;
  }
  std::string address;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay::crypto_init();
    // Public mode with no relays: the node is reached on its direct listener only.
    desk = std::make_unique<NodeProcess>(LUMBREL_PUBLIC_TEST_EXE,
                                         std::vector<std::string>{"--serve-to", target.address, "--exit-with-parent"},
                                         std::vector<std::string>{"PELLORA_TEST_OVERLAY_DEFAULT_RELAYS="});
    auto s = desk->wait_status_key("endpointId");
    ASSERT_TRUE(s.contains("endpointId")) << s.dump() << desk->stderr_text();
    auto parsed = overlay::parse_hex32(s["endpointId"].get<std::string>());
    ASSERT_TRUE(parsed);
    id = *parsed;
    for (int i = 0; i < 3000 && port == 0; ++i) {
      auto ports = listening_ports(desk->pid());
      if (!ports.empty()) port = ports.front();
      else std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(port, 0) << "the node's direct listener did not show";
  }

  // A peer whose handshake the node accepted and which said its first record, as a device does.
  std::unique_ptr<RawPeer> accepted_peer(overlay::NodeKey key = overlay::NodeKey::generate()) {
    auto p = std::make_unique<RawPeer>(port, id, std::move(key));
    auto answer = p->handshake();
    EXPECT_TRUE(answer && answer->accepted) << (answer ? answer->reason : "no answer");
    EXPECT_TRUE(p->send_frames({overlay::make_frame(FrameType::streams, 0, 256)}));
    return p;
  }

  HoldingTarget target;
  std::unique_ptr<NodeProcess> desk;
  overlay::Key32 id{};
  std::uint16_t port = 0;
};

// Sends PING records as fast as the socket takes them, never reading, until `stop` says so after
// a send (told whether that send stalled); `sent` counts the pings of whole records sent, and
// `rest` is what is left of the record under way. Gives false once the node has ended the
// connection.
template <class Stop>
bool flood(RawPeer& p, std::size_t& sent, std::vector<std::uint8_t>& rest, Stop stop) {
  const auto frames = overlay::test::pings(overlay::test::kPingsPerRecord);
  std::vector<std::uint8_t> pending;
  std::size_t at = 0;
  for (;;) {
    if (at == pending.size()) {
      if (!pending.empty()) sent += frames.size();
      pending = p.seal(frames);
      at = 0;
    }
    auto n = p.send_some(std::span<const std::uint8_t>(pending).subspan(at), 50ms);
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
    if (stop(n == 0)) {
      rest.assign(pending.begin() + static_cast<long>(at), pending.end());
      if (rest.empty()) sent += frames.size();
      return true;
    }
  }
}

TEST_F(HostilePeer, APingFloodThatIsNeverReadLeavesTheNodeBoundedAndEndsTheConnection) {
  // A small receive buffer: the answers back up at the node at once.
  RawPeer p(port, id, overlay::NodeKey::generate(), 4096);
  auto answer = p.handshake();
  ASSERT_TRUE(answer && answer->accepted);
  const long before = rss_kib(desk->pid());
  const long limit_kib = before + 32 * 1024;
  long peak = before;
  std::size_t sent = 0;
  std::vector<std::uint8_t> rest;
  auto start = std::chrono::steady_clock::now();
  bool open = flood(p, sent, rest, [&](bool) {
    peak = std::max(peak, rss_kib(desk->pid()));
    return peak > limit_kib || std::chrono::steady_clock::now() - start > 30s;
  });
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(peak, limit_kib) << "resident memory went from " << before << " KiB to " << peak << " KiB after "
                             << sent << " pings";
  EXPECT_FALSE(open) << "the connection was still open after " << took.count() << " ms";
  EXPECT_TRUE(desk->running()) << desk->stderr_text();
  // The node goes on serving.
  accepted_peer();
}

TEST_F(HostilePeer, ABurstPastTheBoundThatIsReadWithinTheGraceKeepsTheConnection) {
  RawPeer p(port, id, overlay::NodeKey::generate(), 4096);
  auto answer = p.handshake();
  ASSERT_TRUE(answer && answer->accepted);
  // Pings until the node takes no more for a while (its answers wait past the bound), and at least
  // as many as make twice the bound of answers.
  std::size_t sent = 0;
  std::vector<std::uint8_t> rest;
  int stalls = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(flood(p, sent, rest, [&](bool stalled) {
    stalls = stalled ? stalls + 1 : 0;
    return (stalls >= 6 && sent >= 200000) || std::chrono::steady_clock::now() - start > 20s;
  }));
  ASSERT_GE(sent, 200000u);
  std::this_thread::sleep_for(500ms);
  // Then every answer is read, while the record under way is finished as the node takes it.
  std::size_t pongs = 0;
  while (pongs < sent) {
    if (!rest.empty()) {
      auto n = p.send_some(rest, 0ms);
      ASSERT_GE(n, 0);
      rest.erase(rest.begin(), rest.begin() + n);
      if (rest.empty()) sent += overlay::test::kPingsPerRecord;
    }
    auto frames = p.read_frames(5s);
    if (!frames) break;
    for (const auto& f : *frames) pongs += f.type == FrameType::ping && f.reply;
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(pongs, sent);
  // The connection still answers.
  ASSERT_TRUE(p.send_frames(overlay::test::pings(1, 0xfeed)));
  bool answered = false;
  while (!answered) {
    auto frames = p.read_frames(5s);
    if (!frames) break;
    for (const auto& f : *frames) answered = answered || (f.type == FrameType::ping && f.reply && f.opaque == 0xfeed);
  }
  EXPECT_TRUE(answered);
}

TEST_F(HostilePeer, OnePeerPutsNoMoreConnectionsOnTheTargetThanTheCapsAllow) {
  constexpr std::size_t kConnections = 8, kStreams = 16, kTried = 20;
  auto key = overlay::NodeKey::generate();
  std::vector<std::unique_ptr<RawPeer>> mine;
  for (std::size_t i = 0; i < kConnections; ++i) mine.push_back(accepted_peer(key));
  // One more connection of the same id is refused in the handshake.
  RawPeer extra(port, id, key);
  auto refused = extra.handshake();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_NE(refused->reason.find("too many connections"), std::string::npos) << refused->reason;
  // Each connection opens more streams than the cap, each with its first byte.
  for (auto& p : mine) {
    std::vector<overlay::Frame> frames;
    for (std::uint32_t k = 0; k < kTried; ++k) {
      frames.push_back(overlay::make_frame(FrameType::open, 2 * k + 1));
      auto data = overlay::make_frame(FrameType::data, 2 * k + 1);
      data.data = {0x01};
      frames.push_back(data);
    }
    ASSERT_TRUE(p->send_frames(frames));
  }
  // All that the caps let through arrive, and then no more.
  for (int i = 0; i < 1000 && target.count() < kConnections * kStreams; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(target.settled(1s, 10s), kConnections * kStreams);
  // The streams past the cap were reset as if the target could not be reached.
  for (auto& p : mine) {
    std::size_t resets = 0;
    while (resets < kTried - kStreams) {
      auto frames = p->read_frames(10s);
      if (!frames) break;
      for (const auto& f : *frames) resets += f.type == FrameType::rst && f.value == 2;
    }
    EXPECT_EQ(resets, kTried - kStreams);
  }
}

TEST_F(HostilePeer, ConnectionsPastTheNodesTotalAreRefusedUntilOneEnds) {
  constexpr std::size_t kTotal = 64;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < kTotal; ++i) peers.push_back(accepted_peer());
  RawPeer extra(port, id);
  auto refused = extra.handshake();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  EXPECT_NE(refused->reason.find("too many connections"), std::string::npos) << refused->reason;
  // A connection that ends gives its place to the next.
  peers.pop_back();
  bool taken = false;
  for (int i = 0; i < 50 && !taken; ++i) {
    RawPeer next(port, id);
    auto a = next.handshake();
    taken = a && a->accepted;
    if (!taken) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(taken);
}

TEST_F(HostilePeer, ACopiedFirstHandshakeMessageGetsNoAnswer) {
  auto first = accepted_peer();
  RawPeer copy(port, id);
  ASSERT_TRUE(copy.send_record(first->message_1()));
  std::size_t answered = 0;
  EXPECT_TRUE(copy.ended_within(9s, &answered));
  EXPECT_EQ(answered, 0u);
  // The first connection is untouched.
  ASSERT_TRUE(first->send_frames(overlay::test::pings(1, 7)));
  auto pong = first->read_frames(5s);
  ASSERT_TRUE(pong && pong->size() == 1);
  EXPECT_TRUE(pong->front().reply);
}

TEST_F(HostilePeer, ANewConnectionThatBringsNoValidRecordIsEndedWithinSeconds) {
  struct Case {
    const char* name;
    bool handshake;
  } cases[] = {
      {"a connection that sends nothing", false},
      {"an answered handshake and then silence", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(port, id);
    if (c.handshake) {
      auto answer = p.handshake();
      ASSERT_TRUE(answer && answer->accepted);
    }
    // The limit is 5 s; the rest is room for a loaded machine.
    EXPECT_TRUE(p.ended_within(9s));
  }
}

}  // namespace
}  // namespace pellora::lumbrel
