// A real host against what anyone on this machine can do to its app listener: a device link that
// announces a huge message before it authenticated, thousands of silent connections from another
// user, and connections that take the host's descriptors. The user's app, the control socket and
// the devices must not notice. Runs alone: it measures the host's memory and processor time.

#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>

#include "device_host_fixture.h"
#include "pellora/version.h"
#include "probes.h"
#include "raw_frames.h"
#include "ui_client.h"

namespace pellora::device_host_test {
namespace {

using raw_frames::close_code;
using raw_frames::frame_head;

// A number of kiB from /proc/<pid>/status ("VmRSS:", "VmHWM:"); none when it cannot be read.
std::optional<long> status_kib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return std::nullopt;
}

// Sets the process's peak resident size (VmHWM) back to what it holds now.
bool reset_peak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The processor time the process has used, user and system, in seconds.
std::optional<double> cpu_seconds(pid_t pid) {
  const std::string stat = keeper_test::read_file(fmt::format("/proc/{}/stat", pid));
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // After the name: state (3), then fields 4..; utime is field 14 and stime 15.
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The descriptor limit of a running process: soft and hard.
bool set_descriptor_limit(pid_t pid, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// A blocking loopback socket to the port with a send and receive deadline; -1 on failure.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string upgrade_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A device link played byte by byte: the gate's header, the upgrade and its answer read to the
// blank line; -1 when the host did not upgrade.
int raw_websocket(std::uint16_t port, const std::string& header, const std::string& target = "/") {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  if (!send_all(fd, header + upgrade_request(target))) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ADD_FAILURE() << "no upgrade: " << head;
    ::close(fd);
    return -1;
  }
  return fd;
}

// The texts of the host's frames until one holds `needle`; whether one did within the time.
bool frame_holding(int fd, const std::string& needle, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string got;
  char buf[65536];
  while (got.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    // Only the tail can begin a match with what comes next.
    if (got.size() > (std::size_t{1} << 20)) got.erase(0, got.size() - needle.size());
  }
  return true;
}

class DeviceHostBoundsTest : public DeviceHostTest {
 protected:
  std::string pairing_header() const {
    return json{{"v", 1}, {"secret", kSecret}, {"key", fingerprint_}, {"publicKey", public_key_},
                {"via", "lan"}, {"pairing", true}}
               .dump() +
           "\n";
  }

  // The user's app, linking over the UI pipe: whether the host welcomed it within the time.
  bool app_links(std::chrono::milliseconds within) {
    ui_test::UiClient app(fmt::format("{}/pellora-ui-{}", folders_.link_folder(), ::geteuid()));
    if (!app.connected()) return false;
    auto welcome = app.hello(ui_test::hello_with(ui_test::build_of_executable(PELLORA_EXE, kVersion),
                                                 {{"client", true, std::nullopt}}),
                             within);
    return welcome && welcome->accepted;
  }

  // The control socket answers "hello".
  bool control_answers() {
    host_main_test::ControlLine line(folders_.control_socket());
    if (!line.connected() || !line.send(R"({"v":1,"id":1,"op":"hello"})")) return false;
    auto answer = line.read_line(30s);
    if (!answer) return false;
    const json reply = json::parse(*answer, nullptr, false);
    return !reply.is_discarded() && reply.value("ok", false);
  }
};

// A device link that has not authenticated announces a message of 64 MiB in frames of 16 MiB (each
// under the frame limit): the host refuses it at the first frame's header, before a byte of the
// payload is sent, and its memory does not grow while the payload is pushed at it anyway. From a
// device that authenticated, a long message is read, and the host holds a small multiple of it.
TEST_F(DeviceHostBoundsTest, AnUnauthenticatedLongMessageIsRefusedAtItsHeader) {
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  const pid_t host = hosts_.front().pid();
  const int fd = raw_websocket(port, pairing_header());
  ASSERT_GE(fd, 0) << host_log();
  ASSERT_TRUE(reset_peak(host));
  const long before = status_kib(host, "VmRSS:").value_or(0);
  ASSERT_GT(before, 0);

  constexpr std::size_t kFrame = std::size_t{16} << 20;
  ASSERT_TRUE(send_all(fd, frame_head(kFrame, false, false)));
  // 1009: the message is too big.
  EXPECT_EQ(close_code(fd, 30s), 1009u) << host_log();
  // The payload comes anyway, as long as the host takes it.
  const std::string chunk(std::size_t{1} << 20, 'x');
  for (int frame = 0; frame < 4; ++frame) {
    if (frame > 0 && !send_all(fd, frame_head(kFrame, frame == 3, true))) break;
    bool taken = true;
    for (std::size_t sent = 0; taken && sent < kFrame; sent += chunk.size()) taken = send_all(fd, chunk);
    if (!taken) break;
  }
  ::close(fd);
  const long peak = status_kib(host, "VmHWM:").value_or(0);
  EXPECT_LT(peak - before, 1024) << "before " << before << " kiB, peak " << peak << " kiB";
  RecordProperty("rss_growth_kib", static_cast<int>(peak - before));

  // A device that authenticated (through its URL) sends 16 MiB of numbers, as dense as a message
  // may be: read and answered, while the host holds at most six times the text.
  const int device = raw_websocket(port, header(), "/?auth=" + url_auth("a1"));
  ASSERT_GE(device, 0) << host_log();
  ASSERT_TRUE(frame_holding(device, "auth.accepted", 60s)) << host_log();
  std::string text = R"({"type":"snapshot.request","requestId":"dense","pad":[)";
  const std::size_t length = std::size_t{16} << 20;
  while (text.size() + 6 < length) text += "100,";
  text += "100]}";
  ASSERT_TRUE(reset_peak(host));
  const long ready = status_kib(host, "VmRSS:").value_or(0);
  ASSERT_TRUE(send_all(device, frame_head(text.size(), true, false) + text));
  EXPECT_TRUE(frame_holding(device, R"("requestId":"dense")", 60s)) << host_log();
  const long held = status_kib(host, "VmHWM:").value_or(0) - ready;
  EXPECT_LT(held, 6 * static_cast<long>(text.size() / 1024)) << held << " kiB for a text of " << text.size();
  RecordProperty("dense_message_growth_kib", static_cast<int>(held));
  ::close(device);
}

// 2,000 connections from another user that never say a word, at a descriptor limit of 1,024: the
// host waits on them without polling and keeps a bounded number, so it stays under half a core, the
// user's app links at once, the control socket answers and a device authenticates.
TEST_F(DeviceHostBoundsTest, SilentConnectionsFromAnotherUserLeaveTheAppAndDevicesAlone) {
  std::string why;
  if (!test_support::can_run_as_nobody(&why)) GTEST_SKIP() << why;
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  const pid_t host = hosts_.front().pid();
  ASSERT_TRUE(set_descriptor_limit(host, 1024, 1024)) << std::strerror(errno);

  static constexpr const char* kSilent = R"(
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
print("open", len(held), flush=True)
sys.stdin.read()
)";
  host_main_test::LineChild silent({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups", "/usr/bin/python3", "-c", kSilent,
                                    std::to_string(port), "2000"});
  auto opened = silent.line(60s);
  ASSERT_TRUE(opened);
  ASSERT_EQ(*opened, "open 2000");
  const auto cpu_before = cpu_seconds(host);
  ASSERT_TRUE(cpu_before);
  const auto started = std::chrono::steady_clock::now();

  const auto app_started = std::chrono::steady_clock::now();
  EXPECT_TRUE(app_links(5s)) << host_log();
  RecordProperty("app_link_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - app_started)
                                                     .count()));
  EXPECT_TRUE(control_answers()) << host_log();
  auto d = authenticated(port, "q1");
  // The silent connections are within their header deadline all along.
  std::this_thread::sleep_until(started + 3s);
  const auto cpu_after = cpu_seconds(host);
  ASSERT_TRUE(cpu_after);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cores = (*cpu_after - *cpu_before) / seconds;
  EXPECT_LT(cores, 0.5) << (*cpu_after - *cpu_before) << " s of processor time in " << seconds << " s";
  RecordProperty("host_cores_x1000", static_cast<int>(cores * 1000));
}

// Silent connections are waited on, not polled: while 100 of them wait for their header, the host
// peeks at each at most once, as it takes it (before, it peeked at each every 5 ms).
TEST_F(DeviceHostBoundsTest, SilentConnectionsAreWaitedOnWithoutPolling) {
  std::string why;
  if (!test_support::strace_can_trace(&why)) GTEST_SKIP() << why;
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  const std::string trace = folders_.base() + "/host.strace";
  Process strace({"/usr/bin/strace", "-f", "-qq", "-e", "trace=recvfrom", "-o", trace, "-p",
                  std::to_string(hosts_.front().pid())},
                 folders_.env(), folders_.base() + "/strace.out");
  ASSERT_TRUE(strace.started());
  // Well within the header deadline of the connections.
  std::this_thread::sleep_for(1500ms);
  ::kill(strace.pid(), SIGINT);
  EXPECT_TRUE(strace.wait(30s));
  const std::string traced = keeper_test::read_file(trace);
  EXPECT_LE(host_main_test::count_of(traced, "MSG_PEEK"), silent.size()) << traced.substr(0, 4096);
  for (int fd : silent) ::close(fd);
}

// Connections the gate vouched for (each a live device link) take the host's descriptors up to what
// it keeps in reserve, at a limit of 1,024: past that the listener closes new ones at once, and the
// user's app and the control socket are still served.
TEST_F(DeviceHostBoundsTest, TheLastDescriptorsAreKeptForTheAppAndTheControlSocket) {
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  const pid_t host = hosts_.front().pid();
  ASSERT_TRUE(set_descriptor_limit(host, 1024, 1024)) << std::strerror(errno);
  std::vector<int> links;
  const std::string opening = header() + upgrade_request("/");
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    links.push_back(fd);
    (void)send_all(fd, opening);
  }
  EXPECT_TRUE(host_main_test::wait_count(folders_.headless_log(),
                                         "the descriptors left are kept for the UI pipe and the control socket",
                                         1, 60s))
      << host_log();
  EXPECT_TRUE(app_links(10s)) << host_log();
  EXPECT_TRUE(control_answers()) << host_log();
  for (int fd : links) ::close(fd);
}

// The host takes every descriptor the system lets it have: a host started with a soft limit under
// the hard one runs with the hard one.
TEST_F(DeviceHostBoundsTest, TheHostRaisesItsDescriptorLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 512) GTEST_SKIP() << "no hard limit above 512";
  rlimit lowered = own;
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::uint16_t port = start_host();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_NE(port, 0);
  rlimit host{};
  ASSERT_EQ(::prlimit(hosts_.front().pid(), RLIMIT_NOFILE, nullptr, &host), 0);
  EXPECT_EQ(host.rlim_cur, own.rlim_max);
  EXPECT_EQ(host.rlim_max, own.rlim_max);
}

}  // namespace
}  // namespace pellora::device_host_test
