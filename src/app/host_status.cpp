/*
 * Keeps the last host status for later readers and pairs one waiting loop with one wake-up. Each
 * half has its own mutex, so reading the status never contends with the wait. A wake-up that finds
 * no stored callback leaves a permit, which the next when_woken consumes by running its callback
 * at once.
 */
#include "app/host_status.h"

#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/client_settings.h"
#include "common/debug_log.h"

namespace pellora::app {

HostPrompt::HostPrompt() : status_({{"state", "connecting"}}) {}

void HostPrompt::emit_host_connection(WindowShell& shell, std::string_view state) {
  nlohmann::json record{{"state", state}, {"dontAsk", read_client_dont_ask() == true}};
  {
    std::lock_guard lock(mutex_);
    status_ = record;
  }
  shell.emit_all("host-connection", record);
}

nlohmann::json HostPrompt::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void HostPrompt::when_woken(std::function<void()> woken) {
  {
    std::lock_guard lock(wake_mutex_);
    waiting_ = true;
    if (!permit_) {
      woken_ = std::move(woken);
      return;
    }
    permit_ = false;
    waiting_ = false;
  }
  woken();
}

void HostPrompt::wait() {
  auto answered = std::make_shared<std::promise<void>>();
  auto future = answered->get_future();
  when_woken([answered] { answered->set_value(); });
  future.wait();
}

void HostPrompt::wake() {
  std::function<void()> woken;
  {
    std::lock_guard lock(wake_mutex_);
    if (!woken_) {
      // The permit is a flag, not a count: two early wake-ups release one later wait.
      permit_ = true;
      return;
    }
    woken.swap(woken_);
    waiting_ = false;
  }
  woken();
}

void save_client_dont_ask(HostPrompt& prompt, bool dont_ask) {
  if (dont_ask) {
    if (auto saved = save_client_dont_ask_file(client_settings_path()); !saved) {
      state::debug_log_echo("client", fmt::format("could not save client.json: {}", saved.error()));
    }
  }
  // Without this test, an answer given while nobody waits would leave a permit and the next wait
  // would pass unanswered.
  if (prompt.waiting()) prompt.wake();
}

}  // namespace pellora::app
