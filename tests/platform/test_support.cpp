/*
 * Gives tests scratch folders, child processes, waits with a deadline, and code run as the first
 * process of a new PID namespace. The folder classes share one way of making and deleting a
 * folder, and one of them also swaps an environment variable for the whole process, so two such
 * objects must be dropped in reverse order of creation. A child's output goes through a pipe into
 * a buffer that is handed out line by line. The namespace code forks twice and passes the result
 * back up as an exit code.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pellora::platform::test_support {
namespace {

std::string make_temp_dir() {
  // mkdtemp overwrites the X's in place, so the template has to be a writable string.
  std::string templ = "/tmp/pellora-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links
}

}  // namespace

// runtime_ copies path_, which works because path_ is declared first. saved_ stays empty when the
// variable was unset, which the destructor tells apart from a variable set to an empty value.
TempRuntimeDir::TempRuntimeDir() : path_(make_temp_dir()), runtime_(path_) {
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
}

TempRuntimeDir::~TempRuntimeDir() {
  if (saved_) {
    ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  remove_tree(path_);
}

void TempRuntimeDir::set_runtime_dir(const std::string& value) {
  runtime_ = value;
  ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() { remove_tree(path_); }

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both original ends out of the new program; the copy that dup2 puts on
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The error comes back as the return value, not in errno. argv needs at least one element, as
  // args[0] is the program looked up in PATH.
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_ = fds[0];
  // A constructor that throws gets no destructor call, so the read end is closed here.
  if (rc != 0) {
    ::close(out_);
    throw std::runtime_error("could not start " + argv[0]);
  }
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines: from "a\nb" the call returns "a" and keeps "b" for the
    // next one. Text with no newline after it stays in pending_ and is not returned, even at the
    // end of output.
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Worked out anew each round, so signals and partial lines do not extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::kill(int sig) {
  // Once reaped, its pid may belong to any process.
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // The status is handed out once; a later call returns nothing.
  if (reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Returns 0 while the child still runs. The deadline is checked afterwards, so even a zero
    // timeout looks once.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int count_open_fds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With only 0, 1 and 2 open the loop counts 4 entries, and the result is 3.
  return count - 1;  // the directory's own descriptor
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

namespace {

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In a child of this process: a PID namespace to come (the next child is its first process) and a
// mount namespace of its own; as root, or else as root of a new user namespace.
bool unshare_pid_namespace() {
  // Read before unshare: in a new user namespace with no map yet, these calls would give the
  // overflow ids.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
    // Without privilege, the kernel accepts gid_map only after setgroups is denied. For user 1000
    // the uid line is "0 1000 1": one id, with 1000 outside seen as 0 inside.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  return true;
}

}  // namespace

int run_in_pid_namespace(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  const pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    // _exit skips the exit handlers and buffered output copied from the test process. Codes 120 to
    // 122 name the setup step that failed, so a body should return other values.
    if (!unshare_pid_namespace()) ::_exit(120);
    const pid_t first = ::fork();
    if (first < 0) ::_exit(121);
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A /proc of the namespace, seen by nothing outside it.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(122);
      }
      ::_exit(body());
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(outer, &status, WNOHANG) == outer; }, timeout);
  if (!ended) {
    ::kill(outer, SIGKILL);
    ::waitpid(outer, &status, 0);
    return -1;
  }
  // A body ended by SIGKILL gives 128 + 9 = 137, already turned into an exit code by the outer
  // child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool next_pid_will_be(pid_t pid) {
  // The kernel searches upward from the last pid given out, so writing 6 makes 7 next if it is
  // free. Pid 1 is refused, being the namespace's first process.
  return pid > 1 && write_text("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
}

bool pid_reuse_can_be_arranged(std::string* why) {
  // A child that ends at once, then another that must get its pid.
  const int code = run_in_pid_namespace([] {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    // The pid is free only once the child is reaped; until then the zombie holds it.
    if (gone < 0 || ::waitpid(gone, nullptr, 0) != gone) return 1;
    if (!next_pid_will_be(gone)) return 2;
    const pid_t again = ::fork();
    if (again == 0) ::_exit(0);
    if (again < 0) return 3;
    ::waitpid(again, nullptr, 0);
    return again == gone ? 0 : 4;
  });
  if (code == 0) return true;
  if (why) {
    *why = code == 120   ? "no PID namespace can be made here"
           : code == 122 ? "no /proc can be mounted in a new PID namespace here"
           : code == 2   ? "the next pid of a PID namespace cannot be chosen here"
                         : "a pid could not be handed on on purpose (code " + std::to_string(code) + ")";
  }
  return false;
}

}  // namespace pellora::platform::test_support
