/*
 * Starts a shell or command and gives the session thread one descriptor for input and output,
 * whichever way the process is attached. A piped process holds the far ends of two socketpairs
 * itself, and one thread waits for its exit. A console needs three threads around a socketpair:
 * one copies output, one copies input, and one waits for the exit, gives the output time to drain,
 * closes the console and reports. They share the PTY master, the worker descriptor and the Drain
 * flag. All threads are detached, so what they use is captured by value or held by shared_ptr.
 */
#include "gantrel/remote_shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/clean_environment.h"
#include "platform/pty.h"

namespace pellora::gantrel {
namespace {

// $HOME wins over the passwd entry here, the reverse of login_shell, where passwd wins over
// $SHELL. An empty $HOME counts as unset.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::vector<std::string> command_argv(const std::string& command, bool login_dash) {
  // The command stays one argument, so that /bin/sh does the word splitting, quoting and pipes.
  if (!command.empty()) return {"/bin/sh", "-c", command};
  std::string shell = login_shell();
  if (!login_dash) return {shell, "-l"};
  std::string name = shell.substr(shell.rfind('/') + 1);
  return {shell, "-" + name};
}

// Follows the shell convention: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

// The gate's environment as a shell gets it: without the programs' own variables and, when `term`
// is given, with TERM set to it.
std::vector<state::EnvEntry> shell_environment(const std::optional<std::string>& term) {
  std::vector<state::EnvEntry> env;
  for (auto& entry : state::current_environment()) {
    // The inherited TERM is dropped before the new one is appended; otherwise the block would hold
    // the name twice.
    if (state::is_own_env_var(entry.name) || (term && entry.name == "TERM")) continue;
    env.push_back(std::move(entry));
  }
  if (term) env.push_back({"TERM", *term});
  return env;
}

// Works on sockets only, because of send. MSG_NOSIGNAL turns a closed far end into an error, upon
// which the remaining bytes are dropped.
void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string login_shell() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr && *pw->pw_shell != '\0') {
    return pw->pw_shell;
  }
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  return "/bin/sh";
}

Expected<ShellRun> start_piped(const std::string& command, std::function<void(std::uint32_t)> on_exit) {
  int io[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io) != 0) return unexpected(std::strerror(errno));
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
    // Saved first, since the closes may overwrite errno.
    int e = errno;
    ::close(io[0]);
    ::close(io[1]);
    return unexpected(std::strerror(e));
  }
  // From here every return closes all four ends. On success that closes the gate's copies of the
  // child's ends, without which the session would never read end of file after the process and its
  // descendants are gone.
  platform::UniqueFd io_mine(io[0]), io_child(io[1]), err_mine(err[0]), err_child(err[1]);
  ::shutdown(err_mine.get(), SHUT_WR);

  std::vector<std::string> argv = command_argv(command, true);
  std::string program = command.empty() ? argv[0] : "/bin/sh";
  if (command.empty()) argv[0] = "-" + program.substr(program.rfind('/') + 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, io_child.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, io_child.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_child.get(), 2);
  // Must follow the dup2 actions, as it closes the descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string home = home_folder();
  posix_spawn_file_actions_addchdir_np(&fa, home.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Ignored signals and the blocked mask survive exec. Without both resets the shell would inherit
  // the gate's ignored SIGPIPE, and the writer in a pipeline such as `yes | head` would get write
  // errors instead of being ended.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own, so that what it starts can be found and ended with it (login_processes.h).
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  std::vector<std::string> env_texts = state::env_block_strings(shell_environment(std::nullopt));
  std::vector<char*> envp;
  // These pointers reach into env_texts, as args reaches into argv; neither vector may change
  // before posix_spawn returns.
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(fmt::format("{}: {}", program, std::strerror(rc)));
  // Read before the waiting thread exists: once that thread reaps the child, the pid may be
  // reused.
  ShellLeader leader = shell_leader(pid);
  std::thread([pid, on_exit = std::move(on_exit)] {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    // Nothing waits for output here, so bytes may still sit in the socketpairs when the code is
    // reported. A failed waitpid reports 255.
    on_exit(r == pid ? exit_code_of(status) : 255);
  }).detach();
  ShellRun run;
  run.leader = leader;
  run.io = std::move(io_mine);
  run.err = std::move(err_mine);
  run.abandon = [] {};
  return run;
}

Expected<ShellRun> start_console(const std::string& command, const std::string& term, std::uint16_t cols,
                                 std::uint16_t rows, std::function<void(std::uint32_t)> on_exit) {
  platform::PtySpawnRequest request;
  request.argv = command_argv(command, false);
  for (auto& entry : shell_environment(term.empty() ? "xterm-256color" : term)) {
    request.env.push_back({std::move(entry.name), std::move(entry.value)});
  }
  request.cwd = home_folder();
  request.cols = cols;
  request.rows = rows;
  auto child = platform::pty_spawn(request);
  if (!child) return unexpected(child.error());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int failed = errno;
    child->master.close();
    (void)child->process.kill();
    return unexpected(std::strerror(failed));
  }
  // Shared because both the exit thread and abandon close it, whichever comes first.
  auto master = std::make_shared<platform::PtyMaster>(std::move(child->master));
  platform::PtyProcess process = child->process;
  // The PTY's child leads its own session already (it took the terminal as its controlling one).
  ShellLeader leader = shell_leader(process.pid());
  platform::PtyIo pty = master->io();
  int worker = pair[1];

  struct Drain {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto drain = std::make_shared<Drain>();
  // Output: the console into the socketpair, to the end (EIO) or until the console is closed.
  std::thread([pty, worker, drain] {
    char buf[platform::kPtyReadChunk];
    for (;;) {
      auto n = pty.read(buf);
      if (!n || *n == 0) break;
      write_all(worker, buf, *n);
    }
    ::shutdown(worker, SHUT_WR);
    // Set after the last write and the shutdown, so that a waiter that sees done knows no more
    // output will be written.
    std::lock_guard lock(drain->mu);
    drain->done = true;
    drain->cv.notify_all();
  }).detach();
  // Input: the socketpair into the console.
  // It owns the worker's end: closed once the session side is done with it and the output is in.
  std::thread([pty, worker, drain] {
    char buf[16384];
    bool console_open = true;
    for (;;) {
      ssize_t n = ::read(worker, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // After a failed console write the loop keeps reading and discards the bytes; if it stopped,
      // a session still sending could block on a full socketpair.
      if (console_open && !pty.write_all(std::string_view(buf, static_cast<std::size_t>(n)))) console_open = false;
    }
    // End of input does not hang up the console: a command may still be printing, so this waits
    // for the output thread.
    std::unique_lock lock(drain->mu);
    drain->cv.wait(lock, [&] { return drain->done; });
    ::close(worker);
  }).detach();
  // The end: the exit code, at most 2 s for the output, then the console is closed.
  std::thread([process, master, drain, worker, on_exit = std::move(on_exit)] {
    std::uint32_t code = process.wait_exit();
    {
      std::unique_lock lock(drain->mu);
      // The limit is needed because a background process that keeps the terminal open can hold off
      // the end of output long after the shell has exited.
      drain->cv.wait_for(lock, std::chrono::seconds(2), [&] { return drain->done; });
    }
    master->close();
    ::shutdown(worker, SHUT_WR);
    on_exit(code);
  }).detach();

  ShellRun run;
  run.leader = leader;
  run.io = platform::UniqueFd(pair[0]);
  run.resize = [pty](std::uint16_t c, std::uint16_t r) { (void)pty.resize(c, r); };
  run.abandon = [master, process] {
    master->close();
    // The wait runs on its own thread, so that abandon does not hold up its caller for 2 s.
    std::thread([process] {
      if (!process.wait_exit_for(std::chrono::seconds(2))) (void)process.kill();
    }).detach();
  };
  return run;
}

}  // namespace pellora::gantrel
