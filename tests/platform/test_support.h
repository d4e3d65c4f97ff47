#pragma once
// What the platform tests share: a private runtime folder per test, child processes whose output
// is read line by line, and small waits.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellora::platform::test_support {

// The helper program built beside the tests.
inline const char* helper_path() { return PELLORA_LINK_HELPER; }

// A fresh folder under /tmp set as XDG_RUNTIME_DIR for the test's life; removed afterwards, and
// the previous value put back.
class TempRuntimeDir {
 public:
  TempRuntimeDir();
  ~TempRuntimeDir();
  TempRuntimeDir(const TempRuntimeDir&) = delete;
  TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;

  const std::string& path() const { return path_; }
  // Points XDG_RUNTIME_DIR somewhere else (removed with this object when it lies inside it).
  void set_runtime_dir(const std::string& value);
  // The link folder inside the runtime folder.
  std::string link_folder() const { return runtime_ + "/pellora"; }

 private:
  std::string path_;
  std::string runtime_;
  std::optional<std::string> saved_;
};

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process with its standard output on a pipe. Killed and reaped when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output without its newline; nothing at the end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int sig);
  // Reaps the child and returns its wait status; nothing when it did not end within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// Descriptors open in this process now.
int count_open_fds();

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

std::string read_file(const std::string& path);

// Whether this process can run code as the first process of a fresh PID namespace (with a /proc of
// its own) and there choose the next pid the kernel hands out: what a test needs to give an ended
// process's pid to another one on purpose. When it cannot, `why` says what failed.
bool pid_reuse_can_be_arranged(std::string* why = nullptr);

// Runs `body` as pid 1 of a fresh PID namespace, with /proc mounted for it, in a child of a child of
// this process; everything in the namespace ends with it. Its exit code (128 + signal when it was
// killed, -1 when no namespace could be made or it did not end within `timeout`).
int run_in_pid_namespace(const std::function<int()>& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Inside such a namespace: makes `pid` (a free one) the next pid the kernel hands out.
bool next_pid_will_be(pid_t pid);

}  // namespace pellora::platform::test_support
