// A client in a login session of its own, for the tests of what a process of another login session
// of the same user may do. It first writes its own /proc/self/loginuid, which puts it in a new login
// session (this needs CAP_AUDIT_CONTROL and a login uid that may still be set), and prints
// "session <n>". Then:
//   other_session_client probe
//     exits 0 when its session changed, 3 when it did not;
//   other_session_client keeper <keeper copy> <home>
//     starts the keeper copy in that session, has it run `sleep` as the session "kept", leaves it
//     as a host that hands over for an update does (so it keeps the session and waits for the next
//     host) and prints "keeper <pid>";
//   other_session_client <control socket> <keeper socket> <sessionId>
//     asks the host over the control socket to take over, naming <sessionId>, and prints
//     "takeover <the answer line>" (or "takeover closed"); then says hello to the keeper as a side
//     connection, asks for a handoff and prints "keeper <first frame: welcome, handoffStarted, ...>"
//     (or "keeper closed" when the keeper closed the connection without a frame);
//   other_session_client handoff <handoff socket>
//     hands the host a console of its own (a fresh PTY with `sleep` as its program) and prints
//     "handoff <the refusal's text, adopted, end or timeout>";
//   other_session_client keeper-app <keeper socket> <session id>
//     says hello to the keeper as the app and prints "keeper-app <first frame>"; then asks for the
//     session's output, types `echo foreign-$((6*7))` into it, reads whatever comes until the
//     keeper closes the connection (at most 10 s) and prints "keeper-app-output <bytes of the
//     session's output that came>".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "harness.h"
#include "platform/pidfd_syscalls.h"
#include "platform/unique_fd.h"
#include "wire/control.h"
#include "wire/handoff_link.h"

extern char** environ;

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

// The first frame's name as the keeper sent it.
std::string frame_name(const std::variant<wire::KeeperFrame, keeper_test::ReadEnd>& got) {
  if (auto* end = std::get_if<keeper_test::ReadEnd>(&got)) {
    return *end == keeper_test::ReadEnd::Eof ? "closed" : "silent";
  }
  const auto& frame = std::get<wire::KeeperFrame>(got);
  const auto* control = std::get_if<wire::Control>(&frame);
  if (!control) return "data";
  if (std::holds_alternative<wire::Control::Welcome>(control->msg)) return "welcome";
  if (std::holds_alternative<wire::Control::Busy>(control->msg)) return "busy";
  if (std::holds_alternative<wire::Control::HandoffStarted>(control->msg)) return "handoffStarted";
  return "other";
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
  return frame_name(client.next(keeper_test::Clock::now() + 10s));
}

// Says hello as the app, then tries to replay and type into `session`: the first frame's name and
// the bytes of the session's output that reached this process.
std::pair<std::string, std::size_t> act_as_app(const std::string& keeper_socket,
                                               const std::string& session) {
  keeper_test::Client client(keeper_socket);
  if (!client.connected()) return {"no-connect", 0};
  wire::Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = wire::KeeperRole::App;
  hello.pid = keeper_test::own_pid();
  hello.exe = keeper_test::self_exe();
  if (!client.send(wire::Control{hello})) return {"no-write", 0};
  const std::string first = frame_name(client.next(keeper_test::Clock::now() + 10s));
  // Whatever the answer, the rest is tried too: a refused client must get nothing for it.
  client.send(wire::Control{wire::Control::Attach{session}});
  client.send_input(session, "echo foreign-$((6*7))\r");
  const auto deadline = keeper_test::Clock::now() + 10s;
  while (std::holds_alternative<wire::KeeperFrame>(client.next(deadline))) {
  }
  return {first, client.output[session].size()};
}

// Hands the host a console of this process: a fresh PTY and `sleep` as its program.
std::string hand_console(const std::string& handoff_socket) {
  using pellora::platform::UniqueFd;
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return "no-pty";
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return "no-child";
  }
  UniqueFd pidfd(pellora::platform::detail::sys_pidfd_open(child));
  UniqueFd socket(keeper_test::connect_unix(handoff_socket));
  std::string answer;
  if (!pidfd) {
    answer = "no-pidfd";
  } else if (!socket) {
    answer = "no-connect";
  } else {
    const int fds[] = {master.get(), pidfd.get()};
    const wire::HandoffMsg handoff{wire::HandoffMsg::Handoff{"foreign", "/"}};
    if (!wire::handoff_send(socket.get(), handoff, fds)) {
      answer = "no-write";
    } else {
      wire::HandoffReader reader(socket.get());
      auto got = reader.next(std::chrono::steady_clock::now() + 30s);
      if (auto* m = std::get_if<wire::HandoffReader::Message>(&got)) {
        if (auto* refused = std::get_if<wire::HandoffMsg::Refused>(&m->msg.msg)) {
          answer = refused->error;
        } else if (std::holds_alternative<wire::HandoffMsg::Adopted>(m->msg.msg)) {
          answer = "adopted";
        } else {
          answer = "another message";
        }
      } else if (std::holds_alternative<wire::HandoffReader::End>(got)) {
        answer = "end";
      } else if (std::holds_alternative<wire::HandoffReader::Timeout>(got)) {
        answer = "timeout";
      } else {
        answer = std::get<std::string>(got);
      }
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

// Starts `copy` as the keeper, in this process's login session; once it serves, has it run
// `sleep` as the session "kept" and leaves it handing off. Its pid, or nothing.
std::optional<pid_t> start_keeper_with_session(const std::string& copy, const std::string& home) {
  const char* argv[] = {copy.c_str(), "--terminal-keeper", nullptr};
  pid_t keeper = -1;
  if (::posix_spawn(&keeper, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::printf("no-keeper\n");
    return std::nullopt;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string socket =
      fmt::format("{}/pellora/pellora-pty-{}", runtime ? runtime : "", ::geteuid());
  const auto deadline = keeper_test::Clock::now() + 60s;
  for (;;) {
    keeper_test::Client app(socket);
    if (app.connected()) {
      wire::Control::Hello hello;
      hello.protocol = wire::kKeeperProtocol;
      hello.role = wire::KeeperRole::App;
      hello.pid = keeper_test::own_pid();
      hello.exe = keeper_test::self_exe();
      if (!app.send(wire::Control{hello}) || !app.wait_control<wire::Control::Welcome>()) break;
      wire::Control::Spawn spawn;
      spawn.req = 1;
      spawn.id = "kept";
      spawn.argv = {"/bin/sleep", "300"};
      spawn.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home}};
      spawn.cols = 80;
      spawn.rows = 24;
      spawn.meta = "{}";
      if (!app.send(wire::Control{spawn})) break;
      auto spawned = app.wait_control<wire::Control::Spawned>();
      if (!spawned || !spawned->pid) break;
      if (!app.send(wire::Control{wire::Control::HandoffReady{}})) break;
      return keeper;
    }
    if (keeper_test::Clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("no-session\n");
  return std::nullopt;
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
  if (argc == 4 && std::string(argv[1]) == "keeper") {
    const auto keeper = start_keeper_with_session(argv[2], argv[3]);
    if (!keeper) return 4;
    std::printf("keeper %d\n", *keeper);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "handoff") {
    std::printf("handoff %s\n", hand_console(argv[2]).c_str());
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "keeper-app") {
    const auto [first, output] = act_as_app(argv[2], argv[3]);
    std::printf("keeper-app %s\nkeeper-app-output %zu\n", first.c_str(), output);
    return 0;
  }
  if (argc != 4) return 2;
  std::printf("takeover %s\n", ask_takeover(argv[1], argv[3]).c_str());
  std::fflush(stdout);
  std::printf("keeper %s\n", ask_handoff(argv[2]).c_str());
  std::fflush(stdout);
  return 0;
}
