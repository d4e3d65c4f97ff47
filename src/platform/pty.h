#pragma once
// Pseudo consoles: a command started on a fresh PTY, its master end and its process.
//
// Ownership, in one place:
// - `pty_spawn` gives a `PtyChild`: the pid, a `PtyMaster` and a `PtyProcess`.
// - `PtyMaster` is the ONE owner of the master fd. It is move-only. Its `close()` (or its destructor)
//   closes the console: blocked reads and writes are woken at once (through an eventfd), and the fd itself
//   is closed as soon as no read, write or resize is inside it any more. The slave side then sees the
//   hang-up and its session gets SIGHUP. `close()` never blocks waiting for other threads.
// - `PtyIo` is what the session's threads use (one output reader, one input writer, resizes from the
//   connection task). It is copyable and shares the master's single fd; it holds NO dup() of its own and
//   never keeps the console open: once the owner has closed the master, every `PtyIo` read returns end (0)
//   and every write or resize fails with "the console is closed".
// - `PtyProcess` is a copyable handle on the child, built on a pidfd, so a kill never reaches a recycled
//   pid. The first `wait_exit` reaps the child and keeps the code, so every later or concurrent wait gets
//   the same code. The pidfd is closed when the last copy goes; a child nobody waited for is reaped then
//   if it has ended.
// Every operation is safe to call from any thread at the same time as the others.
//
// The process must not set SIGCHLD to SIG_IGN (the kernel would then reap children itself, and the exit
// code would be lost), and nothing else in it may wait for arbitrary children (waitpid(-1, ...)).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace pellora::platform {

// The largest output read the keeper makes at once.
inline constexpr std::size_t kPtyReadChunk = 16 * 1024;

struct PtyEnvEntry {
  std::string name;
  std::string value;
};

struct PtySpawnRequest {
  // argv[0] is the program. Without a "/" it is looked up on the PATH of `env` (the last PATH entry
  // there), or on "/usr/bin:/bin" when `env` has none; the parent's own PATH is never used.
  std::vector<std::string> argv;
  // The child's whole environment, set entry by entry in order: nothing is inherited. When a name is
  // given twice, the later value wins.
  std::vector<PtyEnvEntry> env;
  // The working folder of the child; the parent's own when not given.
  std::optional<std::string> cwd;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct PtySize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct PtyChild;

namespace detail {
struct PtyMasterCore;
struct PtyProcessCore;
}  // namespace detail

// A shared handle on the master for the session's threads. See the ownership notes above.
class PtyIo {
 public:
  PtyIo() = default;

  // Blocks until output is there and returns as soon as any bytes are (up to buf.size()). 0 = end of
  // output: the child side is gone (EIO or end of file on the master), or the master was closed.
  Expected<std::size_t> read(std::span<char> buf) const;
  // Writes every byte, waiting while the console's input is full. Fails when the master is closed
  // (also while waiting) or the child side is gone.
  Status<> write_all(std::string_view bytes) const;
  // Writes what the console takes in now, without waiting: the count written (0 when its input is
  // full). Fails when the master is closed or the child side is gone.
  Expected<std::size_t> write_now(std::string_view bytes) const;
  // TIOCSWINSZ; the console's foreground processes get SIGWINCH.
  Status<> resize(std::uint16_t cols, std::uint16_t rows) const;
  Expected<PtySize> size() const;
  bool closed() const;

 private:
  friend class PtyMaster;
  explicit PtyIo(std::shared_ptr<detail::PtyMasterCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PtyMasterCore> core_;
};

// The owner of the master fd. Closing it (explicitly or by destruction) closes the console.
class PtyMaster {
 public:
  PtyMaster() = default;
  ~PtyMaster();
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&& other) noexcept;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // A handle for a reader, a writer or a resizer thread; it does not keep the console open.
  PtyIo io() const { return PtyIo(core_); }

  Expected<std::size_t> read(std::span<char> buf) const { return io().read(buf); }
  Status<> write_all(std::string_view bytes) const { return io().write_all(bytes); }
  Status<> resize(std::uint16_t cols, std::uint16_t rows) const { return io().resize(cols, rows); }
  Expected<PtySize> size() const { return io().size(); }

  // Wakes blocked readers and writers; the fd is closed once none is inside it. Idempotent; never blocks.
  void close();

  // Takes over a master end opened elsewhere (received from another process): it must be a PTY
  // master ("the descriptor is not a PTY master" otherwise); it is made non-blocking.
  static Expected<PtyMaster> adopt(UniqueFd fd);
  // Lends the master fd to `use` (to pass it on to another process), while no close can free it;
  // fails with "the console is closed" once it is.
  Status<> lend_fd(const std::function<Status<>(int)>& use) const;
  bool closed() const { return io().closed(); }

 private:
  friend Expected<PtyChild> pty_spawn(const PtySpawnRequest& request, int* error_number);
  explicit PtyMaster(std::shared_ptr<detail::PtyMasterCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PtyMasterCore> core_;
};

// A handle on the spawned process (its pidfd). Copies share it.
class PtyProcess {
 public:
  PtyProcess() = default;

  pid_t pid() const;
  // The pidfd; valid while any copy of this handle lives. Readable (poll) once the process has ended.
  int pidfd() const;
  // SIGKILL through the pidfd.
  Status<> kill() const;
  // Sends `signal` to the process group this process leads (its group id is its pid), only while
  // it has not ended: from then on that id may come to name another process's group. The group is
  // named through the pidfd where the kernel can (Linux 6.9 on); on older kernels by its id, right
  // after the pidfd has shown the leader still running.
  Status<> signal_group(int signal) const;
  // True once the process has ended (its pidfd is readable), whether reaped yet or not: from then
  // on its pid may come to name another process.
  bool ended() const;
  // Blocks until the process ends and reaps it. The exit status, or 128 + the signal that ended it;
  // 1 when the wait itself fails.
  std::uint32_t wait_exit() const;
  // As wait_exit, but gives up after `timeout` (nothing when the process still runs then).
  std::optional<std::uint32_t> wait_exit_for(std::chrono::milliseconds timeout) const;

 private:
  friend Expected<PtyChild> pty_spawn(const PtySpawnRequest& request, int* error_number);
  friend Expected<PtyProcess> pty_process_from_pidfd(UniqueFd pidfd);
  explicit PtyProcess(std::shared_ptr<detail::PtyProcessCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PtyProcessCore> core_;
};

struct PtyChild {
  pid_t pid = 0;
  PtyMaster master;
  PtyProcess process;
};

// Opens a console of request.cols x request.rows and starts the command on it: the child leads a new
// session with the console as its controlling terminal and on stdin/stdout/stderr, holds no other fd,
// has every signal at its default action and none blocked, enters cwd, and runs with exactly `env`.
// Fails at once, with no child left, on a bad request, a program that cannot be found or started, or a
// working folder that cannot be entered ("{program}: {reason}", "cannot enter {cwd}: {reason}").
// When `error_number` is given it receives the errno behind a failure to find, enter or start (0
// for every other failure and on success).
Expected<PtyChild> pty_spawn(const PtySpawnRequest& request, int* error_number = nullptr);

// A handle on a process that is not this one's child, from its pidfd (received from its parent):
// `kill` and `ended` work; `wait_exit` cannot reap it and answers once the pidfd turns readable, with
// 0. Fails when the descriptor is not a pidfd.
Expected<PtyProcess> pty_process_from_pidfd(UniqueFd pidfd);

}  // namespace pellora::platform
