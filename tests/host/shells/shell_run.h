/*
 * Runs a shell command on a pseudo-terminal and lets a test type into it and wait for text in its
 * output. A reader thread appends what the shell writes to one buffer, and waiting calls search
 * that buffer under the same mutex. A failed start leaves an error and no thread, so tests check
 * for it before they wait.
 */
#pragma once
// A shell on a real PTY for the tests: its output collected by a reader thread, waits with deadlines.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/shells/shell_launch.h"
#include "platform/pty.h"

namespace pellora::sessions::testing {

inline constexpr std::chrono::milliseconds kShellDeadline{8000};

class ShellRun {
 public:
  // Starts `command` exactly, on top of `base`.
  ShellRun(const ShellCommand& command, const EnvList& base) {
    platform::PtySpawnRequest request;
    request.argv = command.argv;
    request.cwd = command.cwd;
    request.env = shell_command_environment(command, base);
    request.cols = 200;
    auto child = platform::pty_spawn(request);
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    io_ = child_.master.io();
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        // Reads without the lock, so a quiet shell does not block the other methods.
        auto n = io_.read(buf);
        std::lock_guard lock(mu_);
        if (!n || *n == 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        output_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }

  ~ShellRun() {
    // Joinable only after a successful start. Destroying a thread that is still joinable would end
    // the process.
    if (reader_.joinable()) {
      (void)child_.process.kill();
      child_.master.close();
      reader_.join();
      (void)child_.process.wait_exit_for(std::chrono::milliseconds(2000));
    }
  }
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  const std::string& error() const { return error_; }
  bool started() const { return error_.empty(); }

  // The offset where `needle` first occurs at or after `from`, waiting for it up to the deadline.
  std::optional<std::size_t> wait_for(const std::string& needle, std::size_t from = 0,
                                      std::chrono::milliseconds deadline = kShellDeadline) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> at;
    // Searches again from the same offset after each read, since a needle may arrive split over
    // two. The end of output stops the wait early.
    cv_.wait_for(lock, deadline, [&] {
      if (from <= output_.size()) {
        auto pos = output_.find(needle, from);
        if (pos != std::string::npos) at = pos;
      }
      return at.has_value() || ended_;
    });
    if (!at && from <= output_.size()) {
      auto pos = output_.find(needle, from);
      if (pos != std::string::npos) at = pos;
    }
    return at;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Taken before typing, this serves as the start offset that keeps older output from matching.
  std::size_t size() {
    std::lock_guard lock(mu_);
    return output_.size();
  }

  void type(const std::string& text) { (void)io_.write_all(text); }

 private:
  std::string error_;
  platform::PtyChild child_;
  platform::PtyIo io_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool ended_ = false;
};

}  // namespace pellora::sessions::testing
