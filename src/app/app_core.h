#pragma once
// One desktop app's working parts on a window shell: the link state, the host status slot, the
// "client-windows" worker, the life cycle, the page's commands, the connection loop on the app's
// runtime thread ("host-rt") and the blocking pool beside it. The GTK shell and the test bridge
// build the app this way.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "app/app_commands.h"
#include "app/app_lifecycle.h"
#include "app/blocking_pool.h"
#include "app/connection_loop.h"
#include "app/host_link.h"
#include "app/host_messages.h"
#include "app/host_status.h"
#include "app/window_jobs.h"
#include "app/window_shell.h"

namespace pellora::app {

class AppCore {
 public:
  // `taskbar` null: the app's no-op taskbar.
  AppCore(WindowShell& shell, LifecycleOptions lifecycle = {}, TaskbarSink* taskbar = nullptr);
  // Stops the runtime; the loop ends with it.
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // Starts the connection loop with the life cycle's options over `base`.
  void start(LoopOptions base = {});

  // Lets the runtime take a few more turns, so a message queued last (the goodbye of a quit)
  // reaches the socket; waits at most `limit`.
  void let_writes_finish(std::chrono::milliseconds limit);

  // A page command of the window `label`, on the thread that delivers the page's calls: it returns
  // at once, and calls are sent on in the order they arrive.
  void dispatch(std::string_view label, std::string_view name, nlohmann::json args, Resolver resolve);

  WindowShell& shell;
  HostLink link;
  HostPrompt prompt;
  WindowJobs jobs;

 private:
  NoTaskbar no_taskbar_;

 public:
  ClientContext ctx;
  AppLifecycle lifecycle;
  CommandContext commands;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread runtime_;

 public:
  // Declared last, so it goes first: no job of it outlives what it works on (a job that ends
  // meanwhile may still post to the stopped runtime).
  BlockingPool blocking;
};

}  // namespace pellora::app
