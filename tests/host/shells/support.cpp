/*
 * Starts and ends the processes that the process-tree tests look at, and keeps the folders and
 * files they share with them. One polling loop, wait_until, carries the waits for files and for
 * children, and run_process is a start followed by such a wait. BashOnPty runs its shell in a
 * temporary home while a second thread reads the terminal. Its destructor depends on order: find
 * and pin the descendants, kill them, end the shell, close the master, then join the reader.
 */
#include "support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/shells/process_table.h"
#include "pinned_process.h"

namespace ptree_test {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string. If it fails,
  // path_ stays empty and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "ptree-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // An empty file sets the fail bit on ss, but str() still gives an empty string, so nullopt means
  // only that the file could not be opened.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A predicate is not asked again once it has answered true. wait_child needs this, since a second
// waitpid after the reaping would fail.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // The last check catches a condition that came true after the previous answer, for instance
    // during the sleep.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<std::string> wait_for_file(const std::string& path, std::chrono::milliseconds deadline) {
  std::optional<std::string> text;
  wait_until([&] { return (text = read_file(path)).has_value(); }, deadline);
  return text;
}

std::vector<std::string> dump_lines(const std::string& dump, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the line's start. With prefix "pid="
    // the line "pid=12" gives "12", and "ppid=12" is left out.
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Read before the fork so that the child has a value to compare with.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal works only from the prctl call on. A parent that died before it has already
    // been replaced as the child's parent, so the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds deadline) {
  // A failed fork arrives here as -1, which waitpid and kill would take to mean many processes
  // rather than one.
  if (pid <= 0) return std::nullopt;
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  return 128 + WTERMSIG(status);
}

std::optional<int> run_process(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               std::chrono::milliseconds deadline) {
  return wait_child(start_process(argv, env), deadline);
}

namespace {

// Every process below `pid` in `table`.
std::vector<pid_t> descendants_in(const pellora::sessions::ProcessTable& table, pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{pid};
  // Each round lists one generation, so parents come before their children. The limit stops the
  // walk after sixteen generations, even if the parent links formed a loop.
  for (int level = 0; level < 16 && !frontier.empty(); ++level) {
    std::vector<pid_t> next;
    for (pid_t p : frontier) {
      for (pid_t c : table.children(p)) {
        out.push_back(c);
        next.push_back(c);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace

std::vector<pid_t> descendants(pid_t pid) {
  return descendants_in(pellora::sessions::process_table_snapshot(), pid);
}

BashOnPty::BashOnPty() {
  pellora::platform::PtySpawnRequest request;
  request.argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
  request.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                 {"HOME", home_.path()},
                 {"TERM", "dumb"},
                 {"PS1", "$ "}};
  request.cwd = home_.path();
  auto child = pellora::platform::pty_spawn(request);
  if (!child) return;
  child_ = std::move(*child);
  pellora::platform::PtyIo io = child_.master.io();
  // Without a reader the terminal's buffer would fill and bash would block while writing. The
  // thread has its own copy of io and uses nothing else of this object.
  drain_ = std::make_unique<std::thread>([io] {
    char buf[4096];
    for (;;) {
      auto n = io.read(buf);
      if (!n || *n == 0) return;
    }
  });
}

BashOnPty::~BashOnPty() {
  if (child_.pid > 0) {
    // Each pinned while it is still the process the snapshot saw (same start): one that ended
    // meanwhile was reaped by its parent and may have left its pid to another process.
    const auto table = pellora::sessions::process_table_snapshot();
    std::vector<pellora::test_support::PinnedProcess> below;
    for (pid_t p : descendants_in(table, child_.pid)) {
      if (auto ticks = table.start_ticks(p)) {
        below.push_back(pellora::test_support::PinnedProcess::pin_started_at(p, *ticks));
      }
    }
    // Pinning is finished before the first signal, because one death can set off others and free
    // their pids.
    for (const auto& process : below) (void)process.signal(SIGKILL);
    (void)child_.process.kill();
    child_.process.wait_exit_for(5s);
  }
  child_.master.close();
  // The reader returns only when a read fails or gives nothing, so the join comes after the
  // shell's end and the close.
  if (drain_) drain_->join();
}

void BashOnPty::type(const std::string& line) { (void)child_.master.write_all(line + "\n"); }

}  // namespace ptree_test
