#pragma once
// The host status the web views see ("host-connection"), and the start-host prompt the connection
// loop waits on until the page's start_host answers it.

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/window_shell.h"

namespace pellora::app {

class HostPrompt {
 public:
  HostPrompt();

  // Stores {"state", "dontAsk"} (dontAsk from client.json) and emits it to every web view.
  void emit_host_connection(WindowShell& shell, std::string_view state);
  // A copy of the current record; {"state": "connecting"} until the first change.
  nlohmann::json status() const;

  // The loop's wait for the user's answer, which holds no thread: sets the waiting flag, and
  // `woken` runs once the user has answered (on the thread that gives the wake-up, or at once
  // when a wake-up was given while nobody waited). One wait at a time.
  void begin_wait() { waiting_ = true; }
  void when_woken(std::function<void()> woken);
  // The same wait, blocking the calling thread.
  void wait();
  bool waiting() const { return waiting_.load(); }
  void wake();

 private:
  mutable std::mutex mutex_;  // "host status"
  nlohmann::json status_;
  std::atomic<bool> waiting_{false};
  std::mutex wake_mutex_;
  std::function<void()> woken_;
  bool permit_ = false;
};

// start_host's save: client.json gets "dontAsk" true when asked (a failure is only logged), then a
// waiting loop is woken whatever happened.
void save_client_dont_ask(HostPrompt& prompt, bool dont_ask);

}  // namespace pellora::app
