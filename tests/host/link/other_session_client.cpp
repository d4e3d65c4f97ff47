// A client in a login session of its own, for the tests of who may take over a host. It first writes
// its own /proc/self/loginuid, which puts it in a new login session (this needs CAP_AUDIT_CONTROL
// and a login uid that may still be set), and prints "session <n>". Then:
//   other_session_client probe
//     exits 0 when its session changed, 3 when it did not;
//   other_session_client <control socket> <keeper socket> <sessionId>
//     asks the host over the control socket to take over, naming <sessionId>, and prints
//     "takeover <the answer line>" (or "takeover closed"); then says hello to the keeper as a side
//     connection, asks for a handoff and prints "keeper <first frame: welcome, handoffStarted, ...>"
//     (or "keeper closed" when the keeper closed the connection without a frame).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "harness.h"
#include "wire/control.h"

namespace {

using namespace pellora;
using namespace std::chrono_literals;

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Moves this process into a new login session; its number, or nothing.
std::optional<std::string> enter_new_login_session() {
  const std::string before = read_text("/proc/self/sessionid");
  {
    std::ofstream out("/proc/self/loginuid");
    out << ::getuid();
    out.flush();
    if (!out) return std::nullopt;
  }
  const std::string after = read_text("/proc/self/sessionid");
  if (after.empty() || after == before) return std::nullopt;
  return after;
}

// One line from `fd` within the deadline, without its line feed; nothing when the peer closed first.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string ask_takeover(const std::string& control_socket, const std::string& session) {
  const int fd = keeper_test::connect_unix(control_socket);
  if (fd < 0) return "no-connect";
  const std::string request =
      fmt::format("{{\"v\":1,\"id\":1,\"op\":\"takeover\",\"args\":{{\"sessionId\":{}}}}}\n", session);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "no-write";
  }
  auto line = read_line(fd, 10s);
  ::close(fd);
  return line ? *line : "closed";
}

std::string ask_handoff(const std::string& keeper_socket) {
  keeper_test::Client client(keeper_socket);
  if (!client.connected()) return "no-connect";
  wire::Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = wire::KeeperRole::Replace;
  hello.pid = keeper_test::own_pid();
  hello.exe = keeper_test::self_exe();
  if (!client.send(wire::Control{hello})) return "no-write";
  // Sent at once, as a side connection that wants the host gone would.
  client.send(wire::Control{wire::Control::BeginHandoff{}});
  auto got = client.next(keeper_test::Clock::now() + 10s);
  if (auto* end = std::get_if<keeper_test::ReadEnd>(&got)) {
    return *end == keeper_test::ReadEnd::Eof ? "closed" : "silent";
  }
  const auto& frame = std::get<wire::KeeperFrame>(got);
  const auto* control = std::get_if<wire::Control>(&frame);
  if (!control) return "data";
  if (std::holds_alternative<wire::Control::Welcome>(control->msg)) return "welcome";
  if (std::holds_alternative<wire::Control::HandoffStarted>(control->msg)) return "handoffStarted";
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  auto session = enter_new_login_session();
  if (!session) {
    std::printf("no-session\n");
    return 3;
  }
  std::printf("session %s\n", session->c_str());
  std::fflush(stdout);
  if (argc == 2 && std::string(argv[1]) == "probe") return 0;
  if (argc != 4) return 2;
  std::printf("takeover %s\n", ask_takeover(argv[1], argv[3]).c_str());
  std::fflush(stdout);
  std::printf("keeper %s\n", ask_handoff(argv[2]).c_str());
  std::fflush(stdout);
  return 0;
}
