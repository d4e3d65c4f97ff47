#pragma once
// What the control tests share: a server on the control socket of a fresh runtime folder with its
// log kept, a plain blocking client that sends raw bytes and reads raw lines, a listening socket
// that accepts nothing, and a coroutine wait.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/control/control_server.h"
#include "test_support.h"

namespace pellora::control::test {

using platform::test_support::TempRuntimeDir;
using platform::test_support::wait_until;

// Log lines of a server, safe to read while it runs.
class LogLines {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A control server on platform::control_pipe_name() in a fresh XDG_RUNTIME_DIR. The options' log
// is replaced by one that keeps the lines.
class Served {
 public:
  explicit Served(ControlHandler handler, ControlServerOptions options = {});
  ~Served();

  const std::string& path() const { return path_; }
  const LogLines& log() const { return *log_; }
  // Stops serving; the runtime folder stays until this object goes.
  void stop() { server_.stop(); }

 private:
  TempRuntimeDir runtime_;
  std::shared_ptr<LogLines> log_;
  std::string path_;
  ControlServer server_;
};

// A blocking client socket connected to a path.
class RawClient {
 public:
  explicit RawClient(const std::string& path);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends every byte (no SIGPIPE); false when the connection failed first.
  bool send(std::string_view bytes);

  enum class Got { Line, Closed, Silent };
  struct Read {
    Got got = Got::Silent;
    std::string line;  // without its line feed
  };
  // The next line; Closed at the end of the stream (or a reset) before a whole line; Silent when
  // nothing completes a line within the timeout.
  Read read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The next line, failing the test when there is none.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// A Unix socket bound and listening at `path` with the given backlog that accepts only when asked.
class Listener {
 public:
  Listener(const std::string& path, int backlog);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Accepts one connection; -1 on failure. The caller owns the descriptor.
  int accept_one();

 private:
  int fd_ = -1;
};

// Polls `condition` on the calling task every 5 ms until it holds. Pass a named function: g++ 12
// destroys temporaries of a co_await expression twice.
boost::asio::awaitable<void> until(const std::function<bool()>& condition);

// A request line as a client writes it.
std::string request(std::uint64_t id, std::string_view op, std::string_view args_json = "null");

}  // namespace pellora::control::test
