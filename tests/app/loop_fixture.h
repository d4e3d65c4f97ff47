#pragma once
// What the app's loop tests share: a clock that moves only when told, a scripted host on a socket
// of its own that sends whatever a test writes, and the app's loop on its own runtime thread with
// the virtual shell and recording seams.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/connection_loop.h"
#include "app/virtual_shell.h"
#include "wire/ui_messages.h"

namespace pellora::app_test {

using namespace std::chrono_literals;

// A clock for the loop's waits: a wait ends when the clock is moved past its end.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleeper();
  void advance(std::chrono::milliseconds d);
  std::vector<std::chrono::milliseconds> requested() const;
  // Waits until `n` waits have been asked for.
  bool wait_requested(std::size_t n, std::chrono::milliseconds timeout = 30s) const;

 private:
  struct Waiter {
    std::chrono::milliseconds due;
    // Weak: the waiting coroutine owns its timer, which goes with the runtime it belongs to.
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::vector<Waiter> waiters_;
  std::vector<std::chrono::milliseconds> requested_;
};

// The server end of a socket that a test scripts: blocking accept, frame reads and raw writes.
class ScriptedHost {
 public:
  explicit ScriptedHost(std::string name);
  ~ScriptedHost();
  const std::string& name() const { return name_; }
  // The next app's connection, and its first frame (the hello), decoded.
  std::optional<wire::Hello> accept_hello(std::chrono::milliseconds timeout = 30s);
  // The next kind-1 message of the current connection.
  std::optional<wire::ClientMsg> read_message(std::chrono::milliseconds timeout = 30s);
  bool write(const wire::Bytes& frame);
  bool send(const wire::HostMsg& msg);
  void drop();  // closes the current connection

 private:
  std::optional<wire::Bytes> read_frame(std::uint8_t& kind, std::chrono::milliseconds timeout);
  std::string name_;
  int listener_ = -1;
  int conn_ = -1;
  std::string path_;
};

// The loop on its own runtime thread, with the virtual shell and recorded seams.
class LoopRun {
 public:
  LoopRun();
  ~LoopRun();
  void start(app::LoopOptions options);
  // Waits until the loop has ended.
  bool wait_ended(std::chrono::milliseconds timeout = 30s);

  app::HostLink link;
  app::HostPrompt prompt;
  app::VirtualShell shell;
  app::WindowJobs jobs;
  app::NoTaskbar taskbar;
  app::ClientContext ctx{link, shell, jobs, taskbar, blocking};
  // Lines the loop logged, and what it asked of its seams ("fatal ...", "relaunch", "launch replace").
  std::vector<std::string> seen() const;
  bool wait_seen(std::string_view line, std::chrono::milliseconds timeout = 30s) const;
  void note(std::string line);
  // The host-connection states emitted, in order.
  std::vector<std::string> states() const;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> seen_;
  bool ended_ = false;

 public:
  // Declared last, so it goes first: its jobs may post to the runtime while they end.
  app::BlockingPool blocking;
};

// A welcome of this build, accepted or refused.
wire::Welcome welcome(std::optional<wire::Refusal> refusal = std::nullopt);

}  // namespace pellora::app_test
