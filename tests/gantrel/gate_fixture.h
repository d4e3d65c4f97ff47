#pragma once
// Helpers of the gate's tests: temporary folders, commands, a started gantrel and a fake app.

#include <sys/types.h>

#include <libssh/libssh.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellora::gantrel::test {

struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

struct CommandResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv with `input` on stdin and waits for it.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::vector<std::string>& extra_env = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// Writes "<path>.tmp" and renames it over the path, as the host does.
void replace_file(const std::string& path, const std::string& text);

// Polls `ready` every 10 ms until it holds or `limit_ms` passed.
bool wait_until(const std::function<bool()>& ready, int limit_ms = 10000);

// An ssh-keygen key pair "<dir>/<name>" and "<dir>/<name>.pub"; returns the public line.
std::string make_key(const std::string& dir, const std::string& name);
// "SHA256:..." of a public key file, as ssh-keygen -lf prints it.
std::string key_fingerprint(const std::string& pub_path);

// A gantrel started with a pipe on stdin that the test holds.
class GateProcess {
 public:
  // The gate with PELLORA_GATE_SECRET set to `secret` (unless empty) and `extra_env` ("NAME=value")
  // beside this process's environment, started through `wrapper` when one is given (a program that
  // runs the rest of its command line in its own place, as prlimit does).
  GateProcess(const std::vector<std::string>& args, const std::string& secret,
              const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& wrapper = {});
  ~GateProcess();
  // Waits for status.json in `state_dir`; its lanAddress port, or 0.
  int wait_ready(const std::string& state_dir);
  // Closes stdin and waits for the exit; the exit code.
  int close_stdin_and_wait();
  int wait_exit();
  std::string err_text();
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string err_path;

 private:
  TempDir err_dir_;
  bool reaped_ = false;
  int status_ = -1;
};

// A loopback TCP service that records the first line of each connection and hands the socket to
// `serve`, by default an echo of the rest that half-closes at the end of its input. The socket is
// closed after `serve` returns, and the close counted.
class FakeApp {
 public:
  FakeApp();
  explicit FakeApp(std::function<void(int fd)> serve);
  ~FakeApp();
  int port = 0;
  std::vector<std::string> lines();
  // Waits until this app has closed `count` connections, at most `limit_ms`.
  bool wait_closed(std::size_t count, int limit_ms = 30000);

 private:
  // What the connections' threads share with the app; they may outlive it.
  struct Shared {
    std::function<void(int)> serve;
    std::mutex mu;
    std::condition_variable closed_cv;
    std::vector<std::string> lines;
    std::size_t closed = 0;
  };
  int fd_ = -1;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// ssh -W pellora-app.invalid:1 with pipes on its stdin and stdout that the test holds.
class SshStream {
 public:
  SshStream(int port, const std::string& key, const std::string& user = "me");
  ~SshStream();
  // Writes all of `bytes` (the pipe blocks while ssh takes nothing).
  bool write_all(std::string_view bytes);
  void close_stdin();
  // Reads into `got` until it holds `text` or `limit_ms` passed.
  bool read_until(std::string& got, std::string_view text, int limit_ms = 10000);
  // The exit status once ssh ended within `limit_ms`, else -1 (ssh still runs).
  int wait_exit(int limit_ms);
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;

 private:
  bool reaped_ = false;
  int status_ = -1;
};

// ssh -F /dev/null in batch mode, no known hosts, with the key, -W pellora-app.invalid:1.
CommandResult ssh_app(int port, const std::string& key, const std::string& user, const std::string& input,
                      const std::vector<std::string>& extra = {});

// A blocking libssh client logged in with a key file.
class LibsshClient {
 public:
  LibsshClient(int port, const std::string& key_path, const std::string& user = "me");
  ~LibsshClient();
  bool ok() const { return ok_; }
  ssh_session session() const { return s_; }
  // A direct-tcpip channel to the app, or nullptr with libssh's error text in `error`.
  ssh_channel open_app(std::string* error = nullptr);
  // A session channel, or nullptr with libssh's error text in `error`.
  ssh_channel open_session(std::string* error = nullptr);
  // Bytes that arrived on the connection and that this client has not read yet.
  int unread() const;

 private:
  ssh_session s_ = nullptr;
  bool ok_ = false;
};

// Reads a channel's standard output into `got` until it holds `text`, the channel ends or
// `limit_ms` passed; whether `text` was found.
bool read_channel_until(ssh_channel channel, std::string& got, std::string_view text, int limit_ms = 10000);

}  // namespace pellora::gantrel::test
