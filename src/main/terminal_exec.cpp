/*
 * Runs a command on a new pseudo-terminal and gives that terminal to the host process. The host
 * connection comes before the spawn, so a failure there leaves no child to clean up; the same
 * socket then carries the handoff, the host's answer and, at the end, the exit code. Its own
 * failures end with 2 for a bad option, 1 for trouble with the host, and 126 or 127 when the
 * program can't start.
 */
#include "main/terminal_exec.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/clean_environment.h"
#include "host/lifecycle/handoff_server.h"
#include "host/lifecycle/host_launch.h"
#include "platform/first_instance.h"
#include "platform/link_folder.h"
#include "platform/pty.h"
#include "wire/handoff_link.h"

namespace pellora::entry {

namespace {

using namespace std::chrono_literals;

// Covers the start of a host as well as reaching it. The message in connect_to_host spells out
// 60s, so change both together.
constexpr auto kHostWait = 60s;
constexpr auto kHostPoll = 250ms;
constexpr std::uint16_t kCols = 120;
constexpr std::uint16_t kRows = 30;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The account's passwd entry comes before $SHELL, and an empty value in either is passed over.
// getpwuid returns storage that later calls may overwrite, so the path is copied into the returned
// string.
std::string login_shell() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) {
    return pw->pw_shell;
  }
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  return "/bin/sh";
}

// Makes the path absolute and resolves links, since a relative --dir has a meaning only against
// this process's working directory. Empty when the path does not resolve; the handoff then goes
// without a directory.
std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> current_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The handoff socket of a host of this user: connected, or the exit code after saying why not.
std::variant<platform::LinkConnection, int> connect_to_host(boost::asio::io_context& io) {
  const std::string name = platform::handoff_pipe_name();
  bool launched = false;
  // The deadline is checked after a failed attempt, so at least one connect is made, and it does
  // not cut short a connect already under way.
  const auto deadline = std::chrono::steady_clock::now() + kHostWait;
  for (;;) {
    auto connection = platform::link_connect_blocking(io, name);
    if (connection) {
      const auto uid = connection->peer.uid;
      // An unknown peer counts as a wrong one. This ends the run instead of retrying, because the
      // next steps would hand the console to another user's process.
      if (!uid || *uid != ::geteuid()) {
        say(fmt::format("pellora: the handoff socket is served by uid {}",
                        uid ? fmt::to_string(*uid) : std::string("unknown")));
        return 1;
      }
      return std::move(*connection);
    }
    // At most one launch, and only when the error says no host is running; other errors, and the
    // time a new host needs to start, are covered by polling again.
    if (!launched && connection.error().not_running) {
      launched = true;
      (void)state::launch_host_process(false);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      say("pellora: no Pellora host answered within 60s");
      return 1;
    }
    std::this_thread::sleep_for(kHostPoll);
  }
}

}  // namespace

std::variant<TerminalExecArgs, UnknownOption> terminal_exec_parse(const std::vector<std::string>& args) {
  TerminalExecArgs out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.rfind("--title=", 0) == 0) {
      out.title = a.substr(8);
    } else if (a.rfind("--dir=", 0) == 0) {
      out.dir = a.substr(6);
    } else if (!a.empty() && a[0] == '-') {
      return UnknownOption{a};
    } else {
      break;
    }
  }
  // i stands at the first word of the program. With {"--title=T", "--", "ls", "-l"} the "--" at 1
  // moves it to 2, leaving {"ls", "-l"}; with options alone it equals the size and the program
  // stays empty.
  out.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

// "/usr/bin/vim" gives "vim"; "/opt/tools/" has nothing after its last slash and gives "Terminal".
std::string terminal_exec_title(const std::optional<std::string>& given, const std::string& program) {
  if (given && !blank(*given)) return *given;
  const auto slash = program.find_last_of('/');
  std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  return base.empty() ? "Terminal" : base;
}

int terminal_exec_main(const std::vector<std::string>& args) {
  auto parsed = terminal_exec_parse(args);
  if (auto* unknown = std::get_if<UnknownOption>(&parsed)) {
    say(fmt::format("pellora --terminal-exec: unknown option {}", unknown->option));
    return 2;
  }
  TerminalExecArgs request = std::get<TerminalExecArgs>(std::move(parsed));
  if (request.program.empty()) request.program.push_back(login_shell());

  // 1. The host.
  boost::asio::io_context io;
  auto reached = connect_to_host(io);
  if (auto* code = std::get_if<int>(&reached)) return *code;
  auto& connection = std::get<platform::LinkConnection>(reached);
  const int socket_fd = connection.socket.native_handle();

  // 2. The program on a console of its own, like every session without the programs' own variables.
  platform::PtySpawnRequest spawn;
  spawn.argv = request.program;
  for (auto& entry : state::current_environment()) {
    if (state::is_own_env_var(entry.name)) continue;
    spawn.env.push_back({std::move(entry.name), std::move(entry.value)});
  }
  spawn.env.push_back({"TERM", "xterm-256color"});
  spawn.env.push_back({"COLORTERM", "truecolor"});
  spawn.env.push_back({"TERM_PROGRAM", "Pellora"});
  if (request.dir) spawn.cwd = *request.dir;
  spawn.cols = kCols;
  spawn.rows = kRows;
  int spawn_errno = 0;
  auto child = platform::pty_spawn(spawn, &spawn_errno);
  if (!child) {
    say("pellora: " + child.error());
    return spawn_errno == ENOENT ? 127 : 126;
  }

  // 3. The console and the process go to the host.
  std::optional<std::string> cwd = request.dir ? real_path(*request.dir) : current_dir();
  wire::HandoffMsg handoff{wire::HandoffMsg::Handoff{
      terminal_exec_title(request.title, request.program.front()), cwd}};
  // The host gets duplicates of both descriptors, the master first and the pidfd second, so this
  // process still owns its own.
  auto sent = child->master.lend_fd([&](int master_fd) {
    const int fds[] = {master_fd, child->process.pidfd()};
    return wire::handoff_send(socket_fd, handoff, fds);
  });

  // 4. The host's answer, within the time the host itself gives a handoff.
  std::string refusal;
  bool unanswered = false;
  if (!sent) {
    refusal = sent.error();
  } else {
    wire::HandoffReader reader(socket_fd);
    auto answer = reader.next(std::chrono::steady_clock::now() + state::kHandoffMessageWait);
    if (auto* message = std::get_if<wire::HandoffReader::Message>(&answer)) {
      if (std::holds_alternative<wire::HandoffMsg::Adopted>(message->msg.msg)) {
        refusal.clear();
      } else if (auto* refused = std::get_if<wire::HandoffMsg::Refused>(&message->msg.msg)) {
        refusal = refused->error;
      } else {
        refusal = "the host answered with another message";
      }
    } else if (std::holds_alternative<wire::HandoffReader::End>(answer)) {
      refusal = "the host closed the connection";
    } else if (auto* error = std::get_if<std::string>(&answer)) {
      refusal = *error;
    } else {
      refusal = fmt::format("the host did not answer within {}s",
                            std::chrono::seconds(state::kHandoffMessageWait).count());
      unanswered = true;
    }
  }
  // Closed on both outcomes. After adoption the host's duplicate keeps the console open; after a
  // refusal this drops our end, so that the program sees a hang-up and the wait below can end.
  child->master.close();
  if (!refusal.empty()) {
    say(fmt::format("pellora: the host did not take the console: {}", refusal));
    // A host that never answered may still hold the console, and the program would run on, unseen.
    if (unanswered) (void)child->process.kill();
    (void)child->process.wait_exit();
    return 1;
  }

  // 5. The end.
  const std::uint32_t code = child->process.wait_exit();
  (void)wire::handoff_send(socket_fd, wire::HandoffMsg{wire::HandoffMsg::Exited{code}});
  return static_cast<int>(code);
}

}  // namespace pellora::entry
