#pragma once
// What the keeper server tests share: a fresh set of user folders per test, a real keeper process
// started on them, and a blocking client on the keeper socket that reads with deadlines, so that a
// fault fails a test instead of hanging it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "wire/control.h"
#include "wire/keeper_frame.h"

namespace pellora::keeper_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The program under test and this test binary (which doubles as a keeper and as a helper client).
inline const char* pellora_exe() { return PELLORA_EXE; }
std::string self_exe();

// A fresh folder under /tmp with "run" (XDG_RUNTIME_DIR, 0700), "data" (XDG_DATA_HOME) and
// "home" (HOME) inside. Removed with the object.
class UserFolders {
 public:
  UserFolders();
  ~UserFolders();
  UserFolders(const UserFolders&) = delete;
  UserFolders& operator=(const UserFolders&) = delete;

  const std::string& base() const { return base_; }
  std::string run() const { return base_ + "/run"; }
  std::string data() const { return base_ + "/data"; }
  std::string home() const { return base_ + "/home"; }
  std::string link_folder() const { return run() + "/pellora"; }
  std::string socket_path() const;
  std::string log_path() const { return link_folder() + "/pellora-sync.log"; }

  // The environment a keeper gets: these folders and a plain PATH.
  std::vector<std::string> keeper_env() const;

 private:
  std::string base_;
};

// Puts XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME of this process on the folders for the object's
// life.
class ProcessEnvOverride {
 public:
  explicit ProcessEnvOverride(const UserFolders& folders);
  ~ProcessEnvOverride();
  ProcessEnvOverride(const ProcessEnvOverride&) = delete;
  ProcessEnvOverride& operator=(const ProcessEnvOverride&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole text of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Waits until the file holds `needle`; true when it did before the deadline.
bool wait_file_contains(const std::string& path, std::string_view needle,
                        std::chrono::milliseconds timeout = 30s);

// A child process of this test: started with posix_spawn, reaped by the object.
class Process {
 public:
  Process() = default;
  // Starts argv with exactly env; stdin on /dev/null, stdout and stderr to `output_file`.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& output_file);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Waits for the end: the exit code, 128 + signal, or nothing when it still runs at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGKILL, then reaps it.
  void kill();
  // SIGKILL, its direct children too (collected before the process goes), then reaps it.
  void kill_with_children();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The direct children of a process, from /proc/<pid>/task/*/children.
std::vector<pid_t> process_children(pid_t pid);

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); nothing when the process is gone.
std::optional<char> process_state(pid_t pid);

// True while the process exists and has not ended (a zombie has ended).
bool process_running(pid_t pid);

// Kills every running process whose executable lies below `folder` (keepers and hosts started from a
// test's private folders), their direct children first; a few rounds, for processes started meanwhile.
// Each is pinned by a pidfd once it is seen to be such a process (a child: to have that parent), and
// signalled only through it.
void kill_processes_inside(const std::string& folder);

// The VmRSS of a process in KiB; nothing when it cannot be read.
std::optional<long> process_rss_kib(pid_t pid);

// Sends SIGKILL, when dropped, to a process that is not our child: pinned now by a pidfd when `pid`
// is a process of the test's `folder` (its image lies below it or its environment names it), and
// signalled only through that pidfd.
class KillOnExit {
 public:
  KillOnExit(pid_t pid, const std::string& folder);
  ~KillOnExit();
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;

 private:
  int pidfd_ = -1;
};

// Sends SIGKILL through a pidfd to `pid` when it is a process of the test's `folder` (as for
// KillOnExit) and waits until it has ended; true when it did, or when no such process has that pid.
bool kill_and_wait(pid_t pid, const std::string& folder, std::chrono::milliseconds timeout = 30s);

// A keeper started from `exe` on fresh folders, killed with its sessions when dropped.
class Keeper {
 public:
  explicit Keeper(const UserFolders& folders, const std::string& exe = pellora_exe());
  // Whether it logged that it listens (within a few seconds of its start).
  bool listening() const { return listening_; }
  Process& process() { return process_; }
  pid_t pid() const { return process_.pid(); }
  std::string log() const { return read_file(folders_.log_path()); }
  bool wait_log(std::string_view needle, std::chrono::milliseconds timeout = 30s) const {
    return wait_file_contains(folders_.log_path(), needle, timeout);
  }

 private:
  const UserFolders& folders_;
  Process process_;
  bool listening_ = false;
};

// A blocking close-on-exec connection to the Unix socket at `path`: its descriptor, or -1 with
// errno set (ENAMETOOLONG for a path that does not fit an address).
int connect_unix(const std::string& path);

// How a read ended without a frame.
enum class ReadEnd { Timeout, Eof };

// A blocking client on the keeper socket. Every frame read is kept in `frames` (in order), and the
// data bytes of each session are gathered in `output`.
class Client {
 public:
  // Connects to the socket; an invalid client (fd < 0) when that fails.
  explicit Client(const std::string& socket_path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void disconnect();

  bool send(const wire::Control& message);
  bool send_input(const std::string& id, std::string_view bytes);

  // Reads one frame, waiting at most until the deadline.
  std::variant<wire::KeeperFrame, ReadEnd> next(Clock::time_point deadline);

  // Reads until a frame satisfies `match`; its index in `frames`, or nothing at the deadline or
  // the end of the stream.
  template <class Pred>
  std::optional<std::size_t> read_until(Pred match, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto got = next(deadline);
      if (std::holds_alternative<ReadEnd>(got)) return std::nullopt;
      if (match(frames.back())) return frames.size() - 1;
    }
  }

  // The next Control of type M (others are read and kept), with an optional test.
  template <class M>
  std::optional<M> wait_control(std::chrono::milliseconds timeout = 30s) {
    return wait_control<M>([](const M&) { return true; }, timeout);
  }
  template <class M, class Pred>
  requires std::is_invocable_r_v<bool, Pred, const M&> std::optional<M> wait_control(
      Pred match, std::chrono::milliseconds timeout = 30s) {
    auto index = read_until(
        [&](const wire::KeeperFrame& f) {
          auto* c = std::get_if<wire::Control>(&f);
          if (!c) return false;
          auto* m = std::get_if<M>(&c->msg);
          return m && match(*m);
        },
        timeout);
    if (!index) return std::nullopt;
    return std::get<M>(std::get<wire::Control>(frames[*index]).msg);
  }

  // Like wait_control, but a matching Control already read (say while waiting for spawned, which a
  // quick process's exited can come before) counts too.
  template <class M, class Pred>
  requires std::is_invocable_r_v<bool, Pred, const M&> std::optional<M> saw_or_waits_control(
      Pred match, std::chrono::milliseconds timeout = 30s) {
    for (const auto& f : frames) {
      auto* c = std::get_if<wire::Control>(&f);
      auto* m = c ? std::get_if<M>(&c->msg) : nullptr;
      if (m && match(*m)) return *m;
    }
    return wait_control<M>(match, timeout);
  }

  // Reads until the session's gathered output holds `needle`.
  bool wait_output(const std::string& id, std::string_view needle,
                   std::chrono::milliseconds timeout = 30s);

  // Reads until the stream ends; false when it is still open at the deadline. Frames read on the
  // way are kept.
  bool wait_eof(std::chrono::milliseconds timeout = 30s);

  // Sends hello with role app and returns the first frame's Control (welcome or busy).
  std::optional<wire::Control> hello(std::uint32_t pid,
                                     wire::KeeperRole role = wire::KeeperRole::App);

  // Sends spawn and waits for its spawned.
  std::optional<wire::Control::Spawned> spawn(wire::Control::Spawn spawn,
                                              std::chrono::milliseconds timeout = 30s);

  std::vector<wire::KeeperFrame> frames;
  std::map<std::string, std::string> output;

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // first unparsed byte in buf_
};

// A spawn message with the usual defaults: 80x24, env TERM, PATH and HOME.
wire::Control::Spawn spawn_of(std::uint64_t req, std::string id, std::vector<std::string> argv,
                              const UserFolders& folders, std::uint16_t cols = 80,
                              std::uint16_t rows = 24);

// The control message of a frame, when it is one of type M.
template <class M>
const M* control_as(const wire::KeeperFrame& frame) {
  auto* c = std::get_if<wire::Control>(&frame);
  return c ? std::get_if<M>(&c->msg) : nullptr;
}

// The hello the test process sends as "the app".
std::uint32_t own_pid();

}  // namespace pellora::keeper_test

namespace pellora::keeper_test {

// Connects as the app and returns the client once it got welcome (stored in `welcome`). A client
// of this same process that has just disconnected may not have been noticed yet, so busy is retried
// until the timeout.
std::unique_ptr<Client> connect_app(const UserFolders& folders,
                                    wire::Control::Welcome* welcome = nullptr,
                                    std::chrono::milliseconds timeout = 30s);

}  // namespace pellora::keeper_test
