/*
 * Runs the UI socket server on a background thread while the test body drives it from its own. The
 * server gets its waits and queue times from a fake clock and writes to a captured log; the test
 * moves the clock, then blocks on the log or polls the link to learn how far the server has got.
 * Clock and log are shared by both threads, each behind its own mutex. The server must be started
 * before a client can link.
 */
#include "ui_server_fixture.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace pellora::ui_test {

namespace asio = boost::asio;

host::UiSleep FakeClock::sleeper() {
  return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
    // The expiry is never reached, so the wait ends through the cancel that advance posts; ec
    // takes the resulting abort error, which would otherwise be thrown into the server's
    // coroutine.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(d);
      // Due times count from the clock at the request: a 10000ms wait asked for at 0 survives an
      // advance of 9999ms and ends with 1ms more.
      waiters_.push_back({now_ + d, timer});
      changed_.notify_all();
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->due <= now_) {
      auto timer = it->timer;
      // Posted, not called here: the sleeper may have registered its timer but not yet reached
      // async_wait, and a cancel before that would be lost. On the single io thread the post runs
      // after the coroutine has suspended.
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(now_);
}

std::vector<std::chrono::milliseconds> FakeClock::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool FakeClock::wait_requested(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requested_.size() >= n; });
}

void LogLines::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  changed_.notify_all();
}

bool LogLines::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Lines logged before the call match too, so an old line satisfies a repeated wait.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t LogLines::count(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

std::string LogLines::all() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

UiServerTest::UiServerTest() {
  // Without the work guard, run() would return at once, before a server is started.
  work_.emplace(io_.get_executor());
  // One thread: the fake clock's timers are then never touched by two threads at once.
  thread_ = std::thread([this] { io_.run(); });
}

UiServerTest::~UiServerTest() {
  work_.reset();
  io_.stop();
  // Joining here ends the thread before the clock, log and link it uses are destroyed.
  if (thread_.joinable()) thread_.join();
}

host::UiServerOptions UiServerTest::options() {
  host::UiServerOptions o;
  o.build = build_;
  o.sleep = clock_.sleeper();
  o.queue_clock = [this] { return clock_.now(); };
  o.log = [this](std::string_view line) { log_.add(line); };
  o.crash_reports = [] { return false; };
  return o;
}

void UiServerTest::start(host::UiServerOptions o) {
  host::ui_server_start(io_, link_, std::move(o));
  ASSERT_TRUE(log_.wait_for("serving pellora-ui-")) << log_.all();
}

std::string UiServerTest::socket_path() const {
  return fmt::format("{}/pellora-ui-{}", folders_.link_folder(), ::geteuid());
}

UiClient UiServerTest::linked(std::vector<wire::ClientWindow> windows) {
  UiClient client(socket_path());
  EXPECT_TRUE(client.connected());
  auto welcome = client.hello(hello_with(build_, std::move(windows)));
  EXPECT_TRUE(welcome && welcome->accepted);
  // The client can read its welcome before the link reports connected.
  EXPECT_TRUE(wait_linked(true));
  return client;
}

bool UiServerTest::wait_linked(bool linked, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (link_->is_connected() != linked) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace pellora::ui_test
