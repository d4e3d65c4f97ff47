#pragma once
// A `lumbrel` node as a child process for end-to-end tests: its own state folder, its standard
// input on a pipe (closing it ends a node started with --exit-with-parent), extra environment, and
// waits on its status file. The child is killed and reaped however the test ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellora::lumbrel::test {

class NodeProcess {
 public:
  // `exe` with `args` after --state-dir <own folder>; `env` holds NAME=value entries added to
  // this process's environment.
  NodeProcess(std::string exe, std::vector<std::string> args, std::vector<std::string> env = {},
               std::filesystem::path folder = {})
      : exe_(std::move(exe)), args_(std::move(args)), env_(std::move(env)), folder_(std::move(folder)) {
    if (folder_.empty()) {
      char tmpl[] = "/tmp/lumbrel-node-XXXXXX";
      folder_ = ::mkdtemp(tmpl);
      own_folder_ = true;
    }
    start();
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    kill(SIGKILL);
    if (own_folder_) std::filesystem::remove_all(folder_);
  }

  void start() {
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(err[1], 2);
      for (auto& e : env_) ::putenv(e.data());
      std::vector<std::string> all = {exe_, "--state-dir", folder_.string()};
      all.insert(all.end(), args_.begin(), args_.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe_.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    in_ = in[1];
    err_ = err[0];
  }

  // Ends the process with `sig` and reaps it; returns its wait status.
  int kill(int sig) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    return wait();
  }
  // Closes standard input (the parent's end) and reaps the process.
  int close_stdin_and_wait() {
    close_stdin();
    return wait();
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  bool send_hint() { return in_ >= 0 && ::write(in_, "h", 1) == 1; }
  int wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    close_stdin();
    if (err_ >= 0) {
      char buf[4096];
      for (;;) {
        auto n = ::read(err_, buf, sizeof buf);
        if (n <= 0) break;
        stderr_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(err_);
      err_ = -1;
    }
    return status_;
  }
  // Whether the process is still running (a non-blocking reap).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& stderr_text() const { return stderr_; }

  nlohmann::json status() const {
    std::ifstream in(folder_ / "status.json");
    if (!in) return nullptr;
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str(), nullptr, false);
  }
  std::string status_text() const {
    std::ifstream in(folder_ / "status.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the status file satisfies `pred`, or the process ends, or `limit` passes; gives
  // the last status read.
  template <class Pred>
  nlohmann::json wait_status(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto s = status();
      if (s.is_object() && pred(s)) return s;
      if (!running() || std::chrono::steady_clock::now() >= until) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  nlohmann::json wait_status_key(const char* key, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return wait_status([key](const nlohmann::json& s) { return s.contains(key); }, limit);
  }

 private:
  std::string exe_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::filesystem::path folder_;
  bool own_folder_ = false;
  pid_t pid_ = -1;
  int in_ = -1, err_ = -1;
  int status_ = 0;
  std::string stderr_;
};

}  // namespace pellora::lumbrel::test
