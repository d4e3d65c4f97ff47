/*
 * Ties the app's parts together and runs the host connection on one background thread. `start`
 * queues the client session and then gives the loop its thread, page calls pass through `dispatch`
 * to the commands, and the destructor stops the loop and joins the thread.
 */
#include "app/app_core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <future>
#include <memory>

#include "common/debug_log.h"

namespace pellora::app {

namespace asio = boost::asio;

AppCore::AppCore(WindowShell& shell_in, LifecycleOptions lifecycle_options, TaskbarSink* taskbar)
    : shell(shell_in),
      ctx{link, shell_in, jobs, taskbar ? *taskbar : no_taskbar_, blocking},
      lifecycle(shell_in, link, std::move(lifecycle_options)),
      commands{&link, prompt, shell_in, blocking, [this] { return lifecycle.relaunch(false); }} {}

AppCore::~AppCore() {
  if (runtime_.joinable()) {
    io_.stop();
    runtime_.join();
  }
}

void AppCore::start(LoopOptions base) {
  auto options = lifecycle.loop_options(std::move(base));
  // The work guard keeps `run` from returning when the loop has nothing queued, so later posts
  // still find it running.
  work_.emplace(io_.get_executor());
  asio::co_spawn(io_, client_session_run(io_, ctx, prompt, std::move(options)), asio::detached);
  runtime_ = std::thread([this] {
    state::debug_set_thread_label("host-rt");
    io_.run();
  });
}

void AppCore::let_writes_finish(std::chrono::milliseconds limit) {
  if (!runtime_.joinable()) return;
  // The writer wakes, resumes and writes over several turns: eight chained turns cover it.
  auto turned = std::make_shared<std::promise<void>>();
  auto turn = std::make_shared<std::function<void(int)>>();
  *turn = [this, turned, weak = std::weak_ptr(turn)](int left) {
    // The call with 8 runs on the caller's thread and posts 7; the loop then runs 7 down to 0. The
    // weak pointer keeps the function from owning itself, while each posted turn holds it alive.
    if (left == 0) return turned->set_value();
    if (auto next = weak.lock()) asio::post(io_, [next, left] { (*next)(left - 1); });
  };
  (*turn)(8);
  turned->get_future().wait_for(limit);
}

void AppCore::dispatch(std::string_view label, std::string_view name, nlohmann::json args, Resolver resolve) {
  dispatch_command(commands, label, name, std::move(args), std::move(resolve));
}

}  // namespace pellora::app
