#pragma once
// Helpers of the process-tree tests: temporary folders, files written by other processes, child
// processes with deadlines, and an interactive bash on a PTY.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.h"

namespace ptree_test {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Polls until the predicate holds or the deadline passes; the predicate's last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s);

// Waits for a file to exist and returns its contents.
std::optional<std::string> wait_for_file(const std::string& path,
                                         std::chrono::milliseconds deadline = 30s);

// The lines of a probe dump that start with `prefix`, without it.
std::vector<std::string> dump_lines(const std::string& dump, const std::string& prefix);

// Starts argv (argv[0] a path) with exactly `env`; the child dies with this process.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Waits for a child of this process; its exit code, 128 + signal, or nothing after the deadline
// (the child is then killed and reaped).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds deadline = 30s);

// Runs argv with exactly `env` and waits for it.
std::optional<int> run_process(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               std::chrono::milliseconds deadline = 30s);

// Every process below `pid` in a fresh snapshot.
std::vector<pid_t> descendants(pid_t pid);

// An interactive bash (no rc files) on a PTY, with HOME in a temporary folder. Its output is
// drained on a thread of its own. Every process below it is killed when it goes.
class BashOnPty {
 public:
  BashOnPty();
  ~BashOnPty();
  BashOnPty(const BashOnPty&) = delete;
  BashOnPty& operator=(const BashOnPty&) = delete;

  pid_t pid() const { return child_.pid; }
  void type(const std::string& line);

 private:
  TempDir home_;
  pellora::platform::PtyChild child_;
  std::unique_ptr<std::thread> drain_;
};

}  // namespace ptree_test
