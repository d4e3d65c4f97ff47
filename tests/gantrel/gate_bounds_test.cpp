// The gate's bounds end to end, as an attacker or a revoked device would meet them: the real gantrel
// (under a low descriptor limit where that is the point), silent TCP connections from another
// loopback address, the real OpenSSH client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "gantrel/login_limits.h"
#include "gate_fixture.h"
#include "pinned_process.h"

extern char** environ;

namespace pellora::gantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate with "dev" in authorized_keys and "own" in user_authorized_keys; with a descriptor limit
// when `nofile` is not 0.
struct Gate {
  explicit Gate(int app_port, int nofile = 0) {
    state = dir.path + "/state";
    std::filesystem::create_directories(state);
    dev_line = test::make_key(dir.path, "dev");
    test::write_file(state + "/authorized_keys", dev_line + "\n");
    test::write_file(state + "/user_authorized_keys", test::make_key(dir.path, "own") + "\n");
    std::vector<std::string> wrapper;
    if (nofile > 0) wrapper = {"prlimit", "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), "--"};
    gate = std::make_unique<test::GateProcess>(
        std::vector<std::string>{"--gate", "--state-dir", state, "--lan-listen", "127.0.0.1:0", "--app-address",
                                 "127.0.0.1:" + std::to_string(app_port), "--exit-with-parent"},
        "s3cret", std::vector<std::string>{}, wrapper);
    port = gate->wait_ready(state);
  }
  std::string key(const std::string& name) const { return dir.path + "/" + name; }

  test::TempDir dir;
  std::string state, dev_line;
  std::unique_ptr<test::GateProcess> gate;
  int port = 0;
};

// The OpenSSH client with pipes on its stdin and stdout that the test holds.
struct Ssh {
  explicit Ssh(const std::vector<std::string>& tail, const std::vector<std::string>& options = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                  "IdentitiesOnly=yes", "-o", "ConnectTimeout=20"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), tail.begin(), tail.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawnp(&pid, "ssh", &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_fd = in[1];
    out_fd = out[0];
  }
  ~Ssh() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
  }
  void write(const std::string& text) {
    if (::write(in_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "ssh's input";
  }
  void close_stdin() {
    ::close(in_fd);
    in_fd = -1;
  }
  // Reads until `pattern` matches the output; the match.
  std::smatch read_match(const std::regex& pattern, int limit_ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::smatch m;
    while (!std::regex_search(got, m, pattern) && Clock::now() < end) {
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::regex_search(got, m, pattern);
    return m;
  }
  // Whether ssh ended within `limit_ms`.
  bool ended(int limit_ms) {
    if (reaped) return true;
    reaped = test::wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit_ms);
    return reaped;
  }

  pid_t pid = -1;
  int in_fd = -1, out_fd = -1;
  bool reaped = false;
  std::string got;
};

std::vector<std::string> with_key(const Gate& g, const std::string& key) {
  return {"-i", g.key(key), "-p", std::to_string(g.port)};
}

// A TCP connection to the gate from `from` that never says anything.
int silent_connection(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in gate{};
  gate.sin_family = AF_INET;
  gate.sin_port = htons(static_cast<std::uint16_t>(port));
  gate.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&gate), sizeof gate) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How the gate treated each silent connection, once each got the gate's banner or was closed.
struct Treated {
  int served = 0;
  int closed = 0;
  bool settled = false;
};
Treated treatment(const std::vector<int>& fds, int limit_ms) {
  std::vector<int> state(fds.size(), 0);  // 0 undecided, 1 banner, 2 closed
  Treated t;
  t.settled = test::wait_until(
      [&] {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (state[i] == 2) continue;
          char buf[256];
          ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) state[i] = 1;
          else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) state[i] = 2;
        }
        return std::count(state.begin(), state.end(), 0) == 0;
      },
      limit_ms);
  t.served = static_cast<int>(std::count(state.begin(), state.end(), 1));
  t.closed = static_cast<int>(std::count(state.begin(), state.end(), 2));
  return t;
}

TEST(GantrelBounds, SilentConnectionsFromOneSourceLeaveRoomForAListedDevice) {
  test::FakeApp app;
  // Few descriptors: without the bound, the silent connections alone would use them all up.
  Gate g(app.port, 64);
  ASSERT_GT(g.port, 0) << g.gate->err_text();
  // A first login, so that what follows times only the login itself.
  ASSERT_EQ(test::ssh_app(g.port, g.key("dev"), "me", "hi\n").out, "hi\n");

  std::vector<int> silent;
  for (int i = 0; i < 80; ++i) {
    int fd = silent_connection(g.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The source's share is held open (the gate has sent its banner and waits); every connection
  // past it is closed at once.
  Treated t = treatment(silent, 5000);
  EXPECT_TRUE(t.settled) << t.served << " served, " << t.closed << " closed";
  EXPECT_EQ(t.served, kPreLoginPerSource);
  EXPECT_EQ(t.closed, 80 - kPreLoginPerSource);

  // While they wait, a listed device from another address logs in within a second.
  const std::size_t before = app.lines().size();
  auto start = Clock::now();
  test::SshStream device(g.port, g.key("dev"));
  ASSERT_TRUE(test::wait_until([&] { return app.lines().size() > before; }, 20000));
  EXPECT_LT(Clock::now() - start, 1s);
  for (int fd : silent) ::close(fd);
}

TEST(GantrelBounds, TheSeventhKeyOfferedEndsTheConnection) {
  test::FakeApp app;
  Gate g(app.port);
  ASSERT_GT(g.port, 0) << g.gate->err_text();
  std::vector<std::string> strangers;
  for (int i = 1; i <= kAuthAttempts; ++i) {
    test::make_key(g.dir.path, "stranger" + std::to_string(i));
    strangers.insert(strangers.end(), {"-i", g.key("stranger" + std::to_string(i))});
  }
  // Six refused keys, then the listed one: the seventh offer never gets an answer.
  auto after_six = strangers;
  after_six.insert(after_six.end(), {"-i", g.key("dev")});
  auto r = test::ssh_app(g.port, g.key("stranger1"), "me", "hi\n",
                         std::vector<std::string>(after_six.begin() + 2, after_six.end()));
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(app.lines().empty());
  // Five refused keys, then the listed one: the sixth offer is still answered.
  auto after_five = std::vector<std::string>(strangers.begin() + 2, strangers.end() - 2);
  after_five.insert(after_five.end(), {"-i", g.key("dev")});
  auto ok = test::ssh_app(g.port, g.key("stranger1"), "me", "hi\n", after_five);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "hi\n");
}

TEST(GantrelBounds, RevocationAtTheDescriptorLimitClosesTheLoginWithinASecond) {
  test::FakeApp app;
  Gate g(app.port, 64);
  ASSERT_GT(g.port, 0) << g.gate->err_text();
  // The device to be revoked holds a login; ssh runs its local command once logged in.
  Ssh revoked({"-o", "PermitLocalCommand=yes", "-o", "LocalCommand=touch " + g.dir.path + "/logged-in", "-N",
               "me@127.0.0.1"},
              with_key(g, "dev"));
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(g.dir.path + "/logged-in"); }));
  // One of the user's own clients (user_authorized_keys) opens app channels until the gate has no
  // descriptor left for another.
  test::LibsshClient own(g.port, g.key("own"));
  ASSERT_TRUE(own.ok());
  std::vector<ssh_channel> channels;
  for (int i = 0; i < 200; ++i) {
    ssh_channel c = own.open_app();
    if (c == nullptr) break;
    channels.push_back(c);
  }
  ASSERT_LT(channels.size(), 200u);
  // The host removes the device's line; the gate cannot open the new file.
  auto start = Clock::now();
  test::replace_file(g.state + "/authorized_keys", "# none\n");
  EXPECT_TRUE(revoked.ended(3000));
  EXPECT_LT(Clock::now() - start, 1s);
  // The other file was not touched: its key stays good, and gets a channel once descriptors are free.
  EXPECT_TRUE(test::wait_until([&] {
    ssh_channel c = own.open_app();
    if (c != nullptr) channels.push_back(c);
    return c != nullptr;
  }));
  for (ssh_channel c : channels) ssh_channel_free(c);
}

TEST(GantrelBounds, ARevokedDeviceLosesWhatItStarted) {
  Gate g(9);
  ASSERT_GT(g.port, 0) << g.gate->err_text();
  // A background job, and one that ignores the hang-up.
  const std::string jobs =
      "sleep 600 & a=$!; nohup sleep 600 </dev/null >/dev/null 2>&1 & echo \"pids=$a,$!,\"";
  const std::regex pids("pids=([0-9]+),([0-9]+),");
  struct Case {
    const char* name;
    bool terminal;
    bool revoke;  // else the device leaves on its own
  };
  const Case cases[] = {
      {"piped, revoked", false, true},
      {"on a terminal, revoked", true, true},
      {"piped, left normally", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::replace_file(g.state + "/authorized_keys", g.dev_line + "\n");
    std::vector<std::string> tail{c.terminal ? "-tt" : "-T", "me@127.0.0.1"};
    if (!c.terminal) tail.push_back(jobs + "; exec cat");
    Ssh device(tail, with_key(g, "dev"));
    if (c.terminal) device.write(jobs + "\n");
    auto m = device.read_match(pids);
    ASSERT_FALSE(m.empty()) << device.got;
    // Pinned now, while they are surely the jobs the shell has just started (ten minutes of sleep,
    // nothing ends them before the revocation): neither the test's children nor the gate's, they
    // are reaped by others once they end, and their pids may then go to any process.
    const auto job = test_support::PinnedProcess::pin(std::stoi(m[1]));
    const auto hardy = test_support::PinnedProcess::pin(std::stoi(m[2]));
    ASSERT_TRUE(job && hardy) << device.got;
    if (c.revoke) {
      auto start = Clock::now();
      test::replace_file(g.state + "/authorized_keys", "# none\n");
      EXPECT_TRUE(test::wait_until([&] { return job.ended() && hardy.ended(); }, 5000));
      EXPECT_LT(Clock::now() - start, 3s);
    } else {
      device.close_stdin();
      EXPECT_TRUE(device.ended(10000));
      // Past the time a revoked login's jobs get to end, they still run.
      std::this_thread::sleep_for(3s);
      EXPECT_FALSE(job.ended());
      EXPECT_FALSE(hardy.ended());
    }
    for (const auto* pinned : {&job, &hardy}) (void)pinned->signal(SIGKILL);
  }
}

}  // namespace
}  // namespace pellora::gantrel
