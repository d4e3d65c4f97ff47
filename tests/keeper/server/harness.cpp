/*
 * Starts real keeper processes in throwaway folders and talks to them over their Unix socket as an
 * app would. The folders come first, since they supply the keeper's environment, its output file
 * and the socket path; the keeper counts as ready once its log names its pid. The client gathers
 * stream bytes in one buffer, cuts frames from it and records every frame and each session's
 * output, so the waiting calls all read through the same path and see what earlier waits took in.
 * Processes are killed through their destructors, and those that are not the test's own children
 * are pinned first so that a reused pid is not signalled.
 */
#include "harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "../../support/pinned_process.h"
#include "platform/process.h"

namespace pellora::keeper_test {

namespace fs = std::filesystem;

// Gives an empty string if the link cannot be read, since the error code is dropped.
std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// ---- folders ----

UserFolders::UserFolders() {
  // A writable array, because mkdtemp puts the folder's real name over the X's in place.
  char pattern[] = "/tmp/pellora-keeper-test-XXXXXX";
  char* made = ::mkdtemp(pattern);
  if (!made) std::abort();
  base_ = made;
  ::mkdir(run().c_str(), 0700);
  ::chmod(run().c_str(), 0700);
  ::mkdir(data().c_str(), 0700);
  ::mkdir(home().c_str(), 0700);
}

// The error code keeps remove_all from throwing out of a destructor; what cannot be removed stays
// behind.
UserFolders::~UserFolders() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

// The name ends in the effective uid: uid 1000 gives `pellora-pty-1000` in the link folder.
std::string UserFolders::socket_path() const {
  return fmt::format("{}/pellora-pty-{}", link_folder(), ::geteuid());
}

// This is the child's whole environment: Process passes the list on as it stands and adds nothing
// from the test's own.
std::vector<std::string> UserFolders::keeper_env() const {
  return {"XDG_RUNTIME_DIR=" + run(), "XDG_DATA_HOME=" + data(), "HOME=" + home(),
          "PATH=/usr/bin:/bin"};
}

// Changes the environment of the whole test process until the destructor runs, so objects of this
// type must end in the reverse order of their making.
ProcessEnvOverride::ProcessEnvOverride(const UserFolders& folders) {
  const std::pair<const char*, std::string> values[] = {{"XDG_RUNTIME_DIR", folders.run()},
                                                        {"XDG_DATA_HOME", folders.data()},
                                                        {"HOME", folders.home()}};
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name);
    // Copied before setenv, which may invalidate the pointer getenv gave. An unset variable is
    // kept as nullopt, apart from one set to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
}

ProcessEnvOverride::~ProcessEnvOverride() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Reads to the end instead of asking for the size first, because files under /proc report a size
// of zero. A file that cannot be opened gives an empty string, just like an empty one.
std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Looks before it checks the time, so even a zero timeout reads the file once. Each round reads
// the file afresh from its start.
bool wait_file_contains(const std::string& path, std::string_view needle,
                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (read_file(path).find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// ---- processes ----

namespace {

// The pointers lead into the strings of `items`, which must outlive the result unchanged. The null
// at the end is how posix_spawn finds the end of the list.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// pid_ is set only if the spawn succeeds. argv[0] must be a path, as posix_spawn does not search
// PATH.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Must follow the open of descriptor 1: stderr then shares that open file, and both append to
  // the same output in the order written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Every signal at its default action and none blocked, as the program starts its keeper.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) == 0) {
    pid_ = pid;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() { kill_with_children(); }

// The source is left with pid -1, so its destructor neither signals nor waits for the process that
// moved here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first; once pid_ is overwritten nothing here could reap it.
    kill_with_children();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Polls with WNOHANG so that the timeout holds. The result is kept in status_ because a child can
// be reaped only once; later calls return the kept value. A timeout gives nullopt and leaves the
// process running.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is given as it is, a death by signal as 128 plus its number: SIGKILL, 9,
      // gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The child cannot be waited for, for instance because it was already reaped elsewhere: -1 is
    // kept as the result so that no later call tries again.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::kill() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so no
  // signal may go to it.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  (void)wait(5s);
}

KillOnExit::KillOnExit(pid_t pid, const std::string& folder) {
  auto pinned = test_support::PinnedProcess::pin_of_folder(pid, folder);
  // Takes a descriptor of its own, as `pinned` ends with this constructor.
  if (pinned) pidfd_ = static_cast<int>(::fcntl(pinned.fd(), F_DUPFD_CLOEXEC, 0));
}

// Signals through the pidfd, which goes on naming the same process even after its pid has been
// reused.
KillOnExit::~KillOnExit() {
  if (pidfd_ < 0) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  ::close(pidfd_);
}

namespace {

// The running children of `parent` pinned: each while it is seen to have that parent. The parent is
// the caller's to keep from being reaped meanwhile (its own child, or a pinned process checked
// afterwards), so that its pid names it throughout.
std::vector<test_support::PinnedProcess> pin_children(pid_t parent) {
  std::vector<test_support::PinnedProcess> pinned;
  for (pid_t child : process_children(parent)) {
    // A listed child may have ended and its pid been reused since the list was read, so the parent
    // is asked for again here.
    auto process = test_support::PinnedProcess::pin(child, [parent](pid_t p) {
      const auto stat = test_support::proc_stat(p);
      return stat && stat->parent == parent;
    });
    if (process) pinned.push_back(std::move(process));
  }
  return pinned;
}

}  // namespace

// Reaches the process and its direct children, not their descendants. Does nothing once the
// process has been reaped, since its pid then proves nothing.
void Process::kill_with_children() {
  if (pid_ <= 0 || status_) return;
  // Pinned before the process goes (its zombie keeps its pid until the wait below), so that a
  // child that ends meanwhile and whose pid is handed on is never signalled.
  const auto children = pin_children(pid_);
  ::kill(pid_, SIGKILL);
  (void)wait(5s);
  for (const auto& child : children) (void)child.signal(SIGKILL);
}

// The kernel lists a child under the thread that created it, so the lists of all the threads are
// joined. A process that is gone gives an empty list.
std::vector<pid_t> process_children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::istringstream in(read_file((it->path() / "children").string()));
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

void kill_processes_inside(const std::string& folder) {
  // Only a test's own folder: an empty or root path would match every process on the machine.
  if (folder.size() < 2 || folder.front() != '/' || folder.find_first_not_of('/') == std::string::npos) return;
  // The closing slash keeps neighbours out: `/tmp/a/` is no prefix of `/tmp/ab/prog`.
  const std::string base = folder + "/";
  // A process may start another behind the scan's back, so the scan repeats, at most three times,
  // until a round finds nothing.
  for (int round = 0; round < 3; ++round) {
    bool any = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only all-digit names in /proc are processes; this also means stol below gets nothing but
      // digits.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      auto process = test_support::PinnedProcess::pin(pid, [&base](pid_t p) {
        auto image = platform::process_image_path(p);
        return image && image->rfind(base, 0) == 0;
      });
      if (!process) continue;
      any = true;
      // Children are taken along whatever program they run: a shell started from the folder has
      // its image elsewhere and would not match by path.
      auto children = pin_children(pid);
      // The children were seen with this parent only while it ran: else one may have been another.
      if (process.ended()) children.clear();
      for (const auto& child : children) (void)child.kill_and_wait(2s);
      (void)process.kill_and_wait(2s);
    }
    if (!any) break;
  }
}

std::optional<char> process_state(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The program's name stands in parentheses and may itself hold spaces or `)`, so the last one
  // counts. In `42 (a) b) S 1` it is at index 8, and the state `S` at 10.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// A zombie still has its /proc entry until it is reaped, but counts as not running here.
bool process_running(pid_t pid) {
  auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

std::optional<long> process_rss_kib(pid_t pid) {
  std::istringstream in(read_file(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    // strtol skips the blanks after the six characters of the label and stops at the unit: `VmRSS:
    // 20480 kB` gives 20480.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

Keeper::Keeper(const UserFolders& folders, const std::string& exe)
    : folders_(folders),
      process_({exe, "--terminal-keeper"}, folders.keeper_env(), folders.base() + "/keeper.out") {
  if (process_.started()) {
    // The space after the pid matters: without it, pid 12 would also match a line for pid 123.
    listening_ = wait_log(fmt::format("listening pid={} ", process_.pid()), 5s);
  }
}

// ---- client ----

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, which the copy below includes, so a path that
  // exactly fills sun_path is refused too.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, and the caller should see why connect failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

Client::Client(const std::string& socket_path) : fd_(connect_unix(socket_path)) {}

Client::~Client() { disconnect(); }

// May be called again, as the destructor does after a test's own call: fd_ is -1 by then and
// nothing is closed twice.
void Client::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// A stream socket may take only part of the bytes, so the rest is sent until none is left.
// MSG_NOSIGNAL turns a closed peer into a false result, where SIGPIPE would end the test program.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

bool Client::send(const wire::Control& message) {
  auto bytes = wire::keeper_write_control_frame(wire::KeeperFrame{message});
  return bytes && write_all(fd_, bytes->data(), bytes->size());
}

bool Client::send_input(const std::string& id, std::string_view bytes) {
  wire::KeeperData data{id, wire::Bytes(bytes.begin(), bytes.end())};
  auto frame = wire::keeper_write_control_frame(wire::KeeperFrame{std::move(data)});
  return frame && write_all(fd_, frame->data(), frame->size());
}

// Hands out buffered frames before it looks at the socket or the clock, so frames already received
// still come after a disconnect or a passed deadline. Only when no whole frame is left does it
// poll and read more.
std::variant<wire::KeeperFrame, ReadEnd> Client::next(Clock::time_point deadline) {
  for (;;) {
    const std::size_t have = buf_.size() - start_;
    // A frame starts with four length bytes, lowest first, and a type byte that the length
    // includes. Length 3 thus means 7 bytes in all: the type at p[4] and a payload of two bytes,
    // p[5] and p[6].
    if (have >= 5) {
      const std::uint8_t* p = buf_.data() + start_;
      const std::uint32_t length = static_cast<std::uint32_t>(p[0]) | (std::uint32_t(p[1]) << 8) |
                                   (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
      // With a length out of range the next frame's start cannot be found, so the stream is
      // treated as ended.
      if (length < 1 || length > wire::kMaxFrameLength) return ReadEnd::Eof;
      if (have >= 4 + static_cast<std::size_t>(length)) {
        wire::Bytes payload(p + 5, p + 4 + length);
        auto frame = wire::keeper_parse_frame(p[4], std::move(payload));
        // Consumed bytes are only stepped over; moving the rest forward for each small frame would
        // copy the buffer again and again.
        start_ += 4 + length;
        if (start_ == buf_.size()) {
          buf_.clear();
          start_ = 0;
        }
        // Output is gathered here, whichever call is reading, so wait_output also finds text that
        // arrived during a wait for a control message.
        if (auto* data = std::get_if<wire::KeeperData>(&frame)) {
          output[data->id].append(data->bytes.begin(), data->bytes.end());
        }
        frames.push_back(frame);
        return frame;
      }
    }
    if (fd_ < 0) return ReadEnd::Eof;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast cuts to whole milliseconds, so a deadline missed by less than one still gives 0 and
    // polls once without waiting.
    if (left.count() < 0) return ReadEnd::Timeout;
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return ReadEnd::Timeout;
    // Drops the consumed front once it is more than half of the buffer: with 200 KiB of 300
    // consumed, the last 100 move to the start. This bounds both the waste and the copying.
    if (start_ > 0 && start_ > buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    // Grown by the most one read may bring, then cut back to what came; an error counts as zero
    // bytes, so an interrupted read leaves the buffer as it was.
    buf_.resize(old + 256 * 1024);
    ssize_t n = ::read(fd_, buf_.data() + old, 256 * 1024);
    buf_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::Eof;
  }
}

// Output gathered before the call counts too; a test that wants only new text clears output[id]
// first. End of stream and timeout both give false.
bool Client::wait_output(const std::string& id, std::string_view needle,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches only the new bytes (and a needle's length before them).
  std::size_t searched = 0;
  for (;;) {
    const std::string& text = output[id];
    // Going back by the needle's length finds a match split between frames: with `ready` and 12
    // bytes searched, the search resumes at byte 7.
    std::size_t from = searched >= needle.size() ? searched - needle.size() : 0;
    if (text.find(needle, from) != std::string::npos) return true;
    searched = text.size();
    if (std::holds_alternative<ReadEnd>(next(deadline))) return false;
  }
}

// Reads past the frames still to come, which next records as usual, and is true only for an end of
// stream, not for a timeout.
bool Client::wait_eof(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = next(deadline);
    if (auto* end = std::get_if<ReadEnd>(&got)) return *end == ReadEnd::Eof;
  }
}

// Returns the first frame that comes back, whether a welcome or a busy; the caller tells them
// apart. A failed send, an end, a timeout or a data frame gives nullopt.
std::optional<wire::Control> Client::hello(std::uint32_t pid, wire::KeeperRole role) {
  wire::Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = role;
  hello.pid = pid;
  hello.exe = "/opt/test/app";
  if (!send(wire::Control{hello})) return std::nullopt;
  auto got = next(Clock::now() + 30s);
  auto* frame = std::get_if<wire::KeeperFrame>(&got);
  if (!frame) return std::nullopt;
  auto* control = std::get_if<wire::Control>(frame);
  if (!control) return std::nullopt;
  return *control;
}

std::optional<wire::Control::Spawned> Client::spawn(wire::Control::Spawn spawn,
                                                    std::chrono::milliseconds timeout) {
  // Taken before `spawn` is moved from; it picks this request's reply out from those to other
  // requests.
  const std::uint64_t req = spawn.req;
  if (!send(wire::Control{std::move(spawn)})) return std::nullopt;
  return wait_control<wire::Control::Spawned>(
      [req](const wire::Control::Spawned& s) { return s.req == req; }, timeout);
}

wire::Control::Spawn spawn_of(std::uint64_t req, std::string id, std::vector<std::string> argv,
                              const UserFolders& folders, std::uint16_t cols, std::uint16_t rows) {
  wire::Control::Spawn spawn;
  spawn.req = req;
  spawn.id = std::move(id);
  spawn.argv = std::move(argv);
  spawn.env = {{"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}, {"HOME", folders.home()}};
  spawn.cols = cols;
  spawn.rows = rows;
  spawn.meta = "{}";
  return spawn;
}

}  // namespace pellora::keeper_test

namespace pellora::keeper_test {

// Tries anew on a fresh connection until it is welcomed, as the keeper may still be busy with an
// earlier app. The deadline is checked between tries, so one always takes place, and a slow hello
// can run past it. `welcome` is written only on success.
std::unique_ptr<Client> connect_app(const UserFolders& folders, wire::Control::Welcome* welcome,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto client = std::make_unique<Client>(folders.socket_path());
    if (client->connected()) {
      auto first = client->hello(own_pid());
      if (first) {
        if (auto* w = std::get_if<wire::Control::Welcome>(&first->msg)) {
          if (welcome) *welcome = *w;
          return client;
        }
      }
    }
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace pellora::keeper_test

namespace pellora::keeper_test {

// The kill and the wait both go through one pinned process, so they concern the same one even if
// the pid is reused in between.
bool kill_and_wait(pid_t pid, const std::string& folder, std::chrono::milliseconds timeout) {
  return test_support::PinnedProcess::pin_of_folder(pid, folder).kill_and_wait(timeout);
}

}  // namespace pellora::keeper_test
