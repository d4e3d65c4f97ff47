#pragma once
// Wakes every coroutine that waits on it: a timer that never expires, cancelled to notify.
// Waiters re-check their condition after each wake; all use is on one executor.

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellora::overlay {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace pellora::overlay
