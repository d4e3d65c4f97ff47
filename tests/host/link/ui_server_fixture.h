#pragma once
// What the in-process UI socket tests share: private user folders, the server on its own io_context
// and thread with a clock that moves only when told, its log lines, and clients of the app's half.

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

#include <gtest/gtest.h>

#include "host/link/pipe_link.h"
#include "host/link/ui_server.h"
#include "host_fixture.h"
#include "ui_client.h"

namespace pellora::ui_test {

using namespace std::chrono_literals;

// A clock for the server's waits: a wait ends when the clock is moved past its end.
class FakeClock {
 public:
  host::UiSleep sleeper();
  // Moves the clock; ends every wait that is due.
  void advance(std::chrono::milliseconds d);
  // The clock's time, for the server's client queues.
  std::chrono::steady_clock::time_point now() const;
  // The waits asked for so far, in order.
  std::vector<std::chrono::milliseconds> requested() const;
  // Waits until `n` waits have been asked for.
  bool wait_requested(std::size_t n, std::chrono::milliseconds timeout = 30s) const;

 private:
  struct Waiter {
    std::chrono::milliseconds due;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::vector<Waiter> waiters_;
  std::vector<std::chrono::milliseconds> requested_;
};

// Log lines, with a wait for one.
class LogLines {
 public:
  void add(std::string_view line);
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 30s) const;
  std::size_t count(std::string_view needle) const;
  std::string all() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class UiServerTest : public ::testing::Test {
 protected:
  UiServerTest();
  ~UiServerTest() override;

  // The server's options with this fixture's build, log and clock.
  host::UiServerOptions options();
  // Starts the server and waits until it serves.
  void start(host::UiServerOptions o);
  void start() { start(options()); }
  std::string socket_path() const;
  // A client that said hello with the host's build and got accepted.
  UiClient linked(std::vector<wire::ClientWindow> windows = {});
  // Waits until the link's state matches.
  bool wait_linked(bool linked, std::chrono::milliseconds timeout = 30s) const;

  const wire::BuildId build_{"0.4.4", "65a1b2c3-00b4e000"};
  host_main_test::HostFolders folders_;
  host_main_test::EnvOverride env_{folders_};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  FakeClock clock_;
  LogLines log_;
  std::shared_ptr<host::PipeLink> link_ = std::make_shared<host::PipeLink>();
};

}  // namespace pellora::ui_test
