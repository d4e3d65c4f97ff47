#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/pidfd_syscalls.h"
#include "platform/unique_fd.h"

namespace pellora::platform {

namespace {

std::string errno_text(int err) {
  const char* text = strerrordesc_np(err);
  return text ? std::string(text) : fmt::format("error {}", err);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A text that may hold NUL bytes, made printable for an error message.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The master

namespace detail {

struct PtyMasterCore {
  PtyMasterCore(int master_fd, int wake_fd) : fd(master_fd), wake(wake_fd) {}
  ~PtyMasterCore() {
    close_quietly(fd);
    close_quietly(wake);
  }
  PtyMasterCore(const PtyMasterCore&) = delete;
  PtyMasterCore& operator=(const PtyMasterCore&) = delete;

  // An operation may use `fd` only between a successful enter() and its leave(): the fd is never closed
  // (and its number never reused) while any operation is inside.
  bool enter() {
    std::lock_guard lock(mu);
    if (closing) return false;
    ++users;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--users == 0 && closing) close_fd_locked();
  }
  void close() {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
    // The eventfd stays readable from now on, so every poll below returns at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    if (users == 0) close_fd_locked();
  }
  bool is_closed() {
    std::lock_guard lock(mu);
    return closing;
  }
  void close_fd_locked() {
    close_quietly(fd);
    fd = -1;
  }

  std::mutex mu;
  int fd;
  const int wake;
  int users = 0;
  bool closing = false;
};

struct PtyProcessCore {
  PtyProcessCore(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~PtyProcessCore() {
    // Reap the child when it has ended and nobody waited for it; a running one is left alone.
    if (!code) {
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    }
    close_quietly(pidfd);
  }
  PtyProcessCore(const PtyProcessCore&) = delete;
  PtyProcessCore& operator=(const PtyProcessCore&) = delete;

  const pid_t pid;
  const int pidfd;
  // Not this process's child: it cannot be reaped here, only seen to end.
  bool foreign = false;
  std::mutex wait_mu;
  std::optional<std::uint32_t> code;  // under wait_mu
};

}  // namespace detail

namespace {

const char* const kClosedText = "the console is closed";

class Inside {
 public:
  explicit Inside(detail::PtyMasterCore* core) : core_(core && core->enter() ? core : nullptr) {}
  ~Inside() {
    if (core_) core_->leave();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  detail::PtyMasterCore* core_;
};

// Waits until `fd` is ready for `events` or the master is being closed; false for the latter.
Status<> wait_ready(const detail::PtyMasterCore& core, short events) {
  for (;;) {
    pollfd fds[2] = {{core.fd, events, 0}, {core.wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(fmt::format("could not wait for the console: {}", errno_text(errno)));
    }
    if (fds[1].revents != 0) return unexpected(kClosedText);
    if (fds[0].revents != 0) return Ok{};
  }
}

}  // namespace

Expected<std::size_t> PtyIo::read(std::span<char> buf) const {
  if (buf.empty()) return unexpected("the read buffer is empty");
  Inside inside(core_.get());
  if (!inside) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(core_->fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // EIO: every slave fd is closed, and the output before that has been read.
    if (errno == EIO) return std::size_t{0};
    if (errno != EAGAIN) {
      return unexpected(fmt::format("could not read the console: {}", errno_text(errno)));
    }
    if (!wait_ready(*core_, POLLIN)) return std::size_t{0};
  }
}

Status<> PtyIo::write_all(std::string_view bytes) const {
  Inside inside(core_.get());
  if (!inside) return unexpected(kClosedText);
  while (!bytes.empty()) {
    ssize_t n = ::write(core_->fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      return unexpected(fmt::format("could not write to the console: {}", errno_text(errno)));
    }
    if (auto ready = wait_ready(*core_, POLLOUT); !ready) return ready;
  }
  return Ok{};
}

Expected<std::size_t> PtyIo::write_now(std::string_view bytes) const {
  Inside inside(core_.get());
  if (!inside) return unexpected(kClosedText);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(core_->fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return unexpected(fmt::format("could not write to the console: {}", errno_text(errno)));
  }
  return written;
}

Status<> PtyIo::resize(std::uint16_t cols, std::uint16_t rows) const {
  Inside inside(core_.get());
  if (!inside) return unexpected(kClosedText);
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(core_->fd, TIOCSWINSZ, &ws) < 0) {
    return unexpected(fmt::format("could not resize the console: {}", errno_text(errno)));
  }
  return Ok{};
}

Expected<PtySize> PtyIo::size() const {
  Inside inside(core_.get());
  if (!inside) return unexpected(kClosedText);
  winsize ws{};
  if (::ioctl(core_->fd, TIOCGWINSZ, &ws) < 0) {
    return unexpected(fmt::format("could not read the console's size: {}", errno_text(errno)));
  }
  return PtySize{ws.ws_col, ws.ws_row};
}

bool PtyIo::closed() const { return !core_ || core_->is_closed(); }

PtyMaster::~PtyMaster() { close(); }

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

void PtyMaster::close() {
  if (core_) core_->close();
}

Expected<PtyMaster> PtyMaster::adopt(UniqueFd fd) {
  unsigned int number = 0;
  if (!fd || ::ioctl(fd.get(), TIOCGPTN, &number) < 0) {
    return unexpected("the descriptor is not a PTY master");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) < 0) {
    return unexpected(fmt::format("could not set up the console: {}", errno_text(errno)));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return unexpected(fmt::format("could not set up the console: {}", errno_text(errno)));
  return PtyMaster(std::make_shared<detail::PtyMasterCore>(fd.release(), wake.release()));
}

Status<> PtyMaster::lend_fd(const std::function<Status<>(int)>& use) const {
  Inside inside(core_.get());
  if (!inside) return unexpected(kClosedText);
  return use(core_->fd);
}

// ---------------------------------------------------------------------------------------------------
// The process

namespace {

std::uint32_t decode_exit(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return static_cast<std::uint32_t>(info.si_status) & 0xffu;
    case CLD_KILLED:
    case CLD_DUMPED:
      return 128u + static_cast<std::uint32_t>(info.si_status);
    default:
      return 1;
  }
}

// Reaps the ended process; wait_mu is held by the caller.
std::uint32_t reap_locked(detail::PtyProcessCore& core) {
  if (core.code) return *core.code;
  if (core.foreign) {
    pollfd p{core.pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    core.code = 0u;
    return 0u;
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(core.pidfd), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  core.code = rc < 0 ? 1u : decode_exit(info);
  return *core.code;
}

}  // namespace

pid_t PtyProcess::pid() const { return core_ ? core_->pid : 0; }

int PtyProcess::pidfd() const { return core_ ? core_->pidfd : -1; }

Status<> PtyProcess::kill() const {
  if (!core_) return unexpected("there is no process");
  if (detail::sys_pidfd_send_signal(core_->pidfd, SIGKILL) < 0) {
    return unexpected(fmt::format("could not end process {}: {}", core_->pid, errno_text(errno)));
  }
  return Ok{};
}

Status<> PtyProcess::signal_group(int signal) const {
  if (!core_) return unexpected("there is no process");
  if (ended()) return unexpected(fmt::format("process {} has ended", core_->pid));
  if (detail::sys_pidfd_send_group_signal(core_->pidfd, signal) == 0) return Ok{};
  if (errno != EINVAL) {
    return unexpected(fmt::format("could not signal the group of process {}: {}", core_->pid,
                                  errno_text(errno)));
  }
  // A kernel without group signals through a pidfd. A leader that has not ended still holds its
  // pid, and so its group id, for itself.
  if (ended()) return unexpected(fmt::format("process {} has ended", core_->pid));
  if (::kill(-core_->pid, signal) != 0) {
    return unexpected(fmt::format("could not signal the group of process {}: {}", core_->pid,
                                  errno_text(errno)));
  }
  return Ok{};
}

bool PtyProcess::ended() const {
  if (!core_) return true;
  for (;;) {
    pollfd p{core_->pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // readable, or a pidfd that cannot be polled any more
  }
}

std::uint32_t PtyProcess::wait_exit() const {
  if (!core_) return 1;
  std::lock_guard lock(core_->wait_mu);
  return reap_locked(*core_);
}

std::optional<std::uint32_t> PtyProcess::wait_exit_for(std::chrono::milliseconds timeout) const {
  if (!core_) return 1u;
  // The pidfd turns readable when the process ends and stays so; only then is the lock taken, so a
  // thread blocked in wait_exit holds it for a moment at most.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{core_->pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::nullopt;
    break;  // ended (or the poll failed, and the wait below reports that as 1)
  }
  std::lock_guard lock(core_->wait_mu);
  return reap_locked(*core_);
}

// ---------------------------------------------------------------------------------------------------
// Spawning

namespace {

// What the child reports over the error pipe before it gives up.
enum class ChildStage : int { setup = 1, chdir = 2, exec = 3 };
struct ChildReport {
  int stage;
  int err;
};

// Everything the child needs, prepared before fork so that the child only makes async-signal-safe calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  int slave;
  int report;
  unsigned fd_limit;  // for closing fds when close_range is missing
};

[[noreturn]] void child_fail(int report_fd, ChildStage stage) noexcept {
  ChildReport r{static_cast<int>(stage), errno};
  const char* p = reinterpret_cast<const char*>(&r);
  std::size_t left = sizeof r;
  while (left > 0) {
    ssize_t n = ::write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

void close_from(unsigned first, unsigned last, unsigned limit) noexcept {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void child_main(const ChildPlan& plan) noexcept {
  // Every signal is blocked (inherited from the parent's fork), so no handler runs while this resets them.
  // The kernel's own call, not glibc's: glibc refuses the two real-time signals it keeps for itself,
  // and a parent started by posix_spawn may have left them ignored, which the shell would inherit.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(dfl.mask));  // SIGKILL/SIGSTOP refuse; fine
  }

  // Move the two fds we keep above 0-2, so the dup2s below cannot land on them.
  int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) report = plan.report;
  int slave = ::fcntl(plan.slave, F_DUPFD, 3);
  if (slave < 0) child_fail(report, ChildStage::setup);

  if (::setsid() < 0) child_fail(report, ChildStage::setup);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(report, ChildStage::setup);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(slave, target) < 0) child_fail(report, ChildStage::setup);
  }
  if (report >= 3) {
    const auto keep = static_cast<unsigned>(report);
    close_from(3, keep - 1, plan.fd_limit);
    close_from(keep + 1, ~0U, plan.fd_limit);
  } else {
    close_from(3, ~0U, plan.fd_limit);
  }

  if (plan.cwd && ::chdir(plan.cwd) < 0) child_fail(report, ChildStage::chdir);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(report, ChildStage::exec);
}

Status<> check_request(const PtySpawnRequest& request) {
  if (request.argv.empty()) return unexpected("there is no program to start");
  for (std::size_t i = 0; i < request.argv.size(); ++i) {
    if (has_nul(request.argv[i])) {
      return unexpected(
          fmt::format("argument {} contains a NUL byte: \"{}\"", i, shown(request.argv[i])));
    }
  }
  if (request.argv[0].empty()) return unexpected("the program name is empty");
  if (request.cwd && has_nul(*request.cwd)) {
    return unexpected(
        fmt::format("the working folder contains a NUL byte: \"{}\"", shown(*request.cwd)));
  }
  if (request.cwd && request.cwd->empty()) return unexpected("the working folder is empty");
  for (std::size_t i = 0; i < request.env.size(); ++i) {
    const auto& [name, value] = request.env[i];
    if (name.empty()) return unexpected(fmt::format("environment entry {} has an empty name", i));
    if (has_nul(name)) {
      return unexpected(
          fmt::format("the environment name \"{}\" contains a NUL byte", shown(name)));
    }
    if (name.find('=') != std::string::npos) {
      return unexpected(fmt::format("the environment name \"{}\" contains \"=\"", name));
    }
    if (has_nul(value)) {
      // The value itself is not shown: it may be a secret, and the text ends up in logs.
      return unexpected(fmt::format("the value of the environment variable {} contains a NUL byte", name));
    }
  }
  return Ok{};
}

// "name=value" strings in order; a name given again replaces the earlier value in its place.
std::vector<std::string> build_env(const std::vector<PtyEnvEntry>& env) {
  std::vector<std::string> out;
  std::vector<std::string_view> names;
  for (const auto& [name, value] : env) {
    auto it = std::find(names.begin(), names.end(), std::string_view(name));
    std::string entry = name + "=" + value;
    if (it == names.end()) {
      names.emplace_back(name);
      out.push_back(std::move(entry));
    } else {
      out[static_cast<std::size_t>(it - names.begin())] = std::move(entry);
    }
  }
  return out;
}

// The program's path: as given when it has a "/", else the first executable file on the env's PATH.
Expected<std::string> find_program(const PtySpawnRequest& request, int* error_number) {
  const std::string& program = request.argv[0];
  if (program.find('/') != std::string::npos) return program;

  std::string_view path = "/usr/bin:/bin";
  for (const auto& [name, value] : request.env) {
    if (name == "PATH") path = value;  // the last one is the one the child sees
  }
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string_view dir =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (dir.empty()) dir = ".";
    // A relative PATH entry is relative to where the child will run.
    std::string candidate = dir[0] != '/' && request.cwd
                                ? fmt::format("{}/{}/{}", *request.cwd, dir, program)
                                : fmt::format("{}/{}", dir, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  *error_number = err;
  return unexpected(fmt::format("{}: {}", program, errno_text(err)));
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Expected<PtyProcess> pty_process_from_pidfd(UniqueFd pidfd) {
  if (!pidfd) return unexpected("the descriptor is not a pidfd");
  std::ifstream info(fmt::format("/proc/self/fdinfo/{}", pidfd.get()));
  std::string line;
  std::optional<pid_t> pid;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) {
      try {
        pid = static_cast<pid_t>(std::stol(line.substr(4)));
      } catch (...) {
      }
    }
  }
  char target[64] = {};
  const std::string link = fmt::format("/proc/self/fd/{}", pidfd.get());
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (!pid || n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "anon_inode:[pidfd]") {
    return unexpected("the descriptor is not a pidfd");
  }
  if (::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC) < 0) {
    return unexpected(fmt::format("could not keep the pidfd: {}", errno_text(errno)));
  }
  auto core = std::make_shared<detail::PtyProcessCore>(*pid, pidfd.release());
  core->foreign = true;
  return PtyProcess(std::move(core));
}

Expected<PtyChild> pty_spawn(const PtySpawnRequest& request, int* error_number) {
  int spare = 0;
  int& err_out = error_number ? *error_number : spare;
  err_out = 0;
  if (auto ok = check_request(request); !ok) return unexpected(std::move(ok).error());
  const std::string& program = request.argv[0];
  auto path = find_program(request, &err_out);
  if (!path) return unexpected(std::move(path).error());

  std::vector<std::string> argv_strings = request.argv;
  std::vector<std::string> env_strings = build_env(request.env);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  // The console: both ends close-on-exec from the start, the slave not our controlling terminal.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return unexpected(fmt::format("could not open a console: {}", errno_text(errno)));
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) {
    return unexpected(fmt::format("could not open a console: {}", errno_text(errno)));
  }
  UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) == 0) {
      slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    }
  }
  if (!slave) return unexpected(fmt::format("could not open a console: {}", errno_text(errno)));
  winsize ws{};
  ws.ws_col = request.cols;
  ws.ws_row = request.rows;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) {
    return unexpected(fmt::format("could not size the console: {}", errno_text(errno)));
  }
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return unexpected(fmt::format("could not set up the console: {}", errno_text(errno)));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return unexpected(fmt::format("could not set up the console: {}", errno_text(errno)));

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
    return unexpected(fmt::format("could not start {}: {}", program, errno_text(errno)));
  }
  UniqueFd report_read(pipe_fds[0]);
  UniqueFd report_write(pipe_fds[1]);

  rlimit lim{};
  unsigned fd_limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    fd_limit = static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur, 1u << 20));
  }
  const ChildPlan plan{.path = path->c_str(),
                       .argv = argv.data(),
                       .envp = envp.data(),
                       .cwd = request.cwd ? request.cwd->c_str() : nullptr,
                       .slave = slave.get(),
                       .report = report_write.get(),
                       .fd_limit = fd_limit};

  // Block every signal across fork: the child must not run a handler of ours before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) child_main(plan);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return unexpected(fmt::format("could not start {}: {}", program, errno_text(fork_err)));

  slave.reset();
  report_write.reset();

  // The child cannot be reaped by anyone else before this (nothing here waits for arbitrary children).
  int pidfd = detail::sys_pidfd_open(pid);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return unexpected(fmt::format("could not watch {}: {}", program, errno_text(err)));
  }
  auto process = std::make_shared<detail::PtyProcessCore>(pid, pidfd);

  // End of file: the exec went through. A report: the child failed and has exited.
  ChildReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    PtyProcess(process).wait_exit();
    if (got < sizeof report) return unexpected(fmt::format("could not start {}", program));
    if (static_cast<ChildStage>(report.stage) != ChildStage::setup) err_out = report.err;
    switch (static_cast<ChildStage>(report.stage)) {
      case ChildStage::chdir:
        return unexpected(fmt::format("cannot enter {}: {}", *request.cwd, errno_text(report.err)));
      case ChildStage::exec:
        return unexpected(fmt::format("{}: {}", program, errno_text(report.err)));
      case ChildStage::setup:
        break;
    }
    return unexpected(
        fmt::format("{}: could not set up the console: {}", program, errno_text(report.err)));
  }

  PtyChild child;
  child.pid = pid;
  child.master = PtyMaster(std::make_shared<detail::PtyMasterCore>(master.release(), wake.release()));
  child.process = PtyProcess(std::move(process));
  return child;
}

}  // namespace pellora::platform
