/*
 * Stands in for a display by keeping windows, call lines and events in vectors under one mutex.
 * Each new call line or event notifies changed_, on which wait_call and wait_emitted sleep. record
 * takes the mutex itself, so a method must have released it before calling record. on_destroyed,
 * on_show_item and the picker answers run without the mutex and may call back into the shell; the
 * two hooks are also read without it, so set them before other threads use the shell.
 */
#include "app/virtual_shell.h"

#include <algorithm>

#include <fmt/format.h>

namespace pellora::app {

void VirtualShell::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
  changed_.notify_all();
}

std::vector<ShellWindow> VirtualShell::windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

void VirtualShell::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  const bool known = std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.label == label; });
  // An event for an unknown label is dropped without a trace, so wait_emitted never sees it.
  if (!known) return;
  emitted_.push_back(Emitted{std::string(label), std::string(event), payload});
  changed_.notify_all();
}

void VirtualShell::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  // Stored once however many windows there are, even with none.
  emitted_.push_back(Emitted{"", std::string(event), payload});
  changed_.notify_all();
}

void VirtualShell::reload_all() { record("reload"); }

wire::OpenOutcome VirtualShell::open_window(const wire::OpenWindow& window) {
  {
    std::lock_guard lock(mutex_);
    // Added before the call line, so a thread woken by "open ..." already finds the window in
    // windows().
    windows_.push_back(ShellWindow{window.label, window.focus});
  }
  record(fmt::format("open {}", window.label));
  return wire::OpenOutcome{wire::OpenOutcome::Window{}};
}

bool VirtualShell::window_op(std::string_view label, const wire::WindowOp& op) {
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.label == label; });
    known = it != windows_.end();
    // Only a destroy changes the window records; the other operations just leave their call line.
    if (known && std::holds_alternative<wire::WindowOp::Destroy>(op.op)) windows_.erase(it);
  }
  std::string name = std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, wire::WindowOp::SetTitle>) return "setTitle " + o.title;
        else if constexpr (std::is_same_v<O, wire::WindowOp::Destroy>) return "destroy";
        else if constexpr (std::is_same_v<O, wire::WindowOp::Focus>) return "focus";
        else if constexpr (std::is_same_v<O, wire::WindowOp::Show>) return "show";
        else return "unminimize";
      },
      op.op);
  // Recorded even when the label is unknown. Setting the title "Logs" on "main" gives "op main
  // setTitle Logs".
  record(fmt::format("op {} {}", label, name));
  if (known && std::holds_alternative<wire::WindowOp::Destroy>(op.op) && on_destroyed) {
    on_destroyed(std::string(label));
  }
  return known;
}

void VirtualShell::ensure_waiting_window() {
  // Comes before the lock below, because one thread cannot lock a std::mutex twice.
  record("waiting window");
  std::lock_guard lock(mutex_);
  if (windows_.empty()) windows_.push_back(ShellWindow{"main", true});
}

void VirtualShell::show_fatal(std::string_view text) { record(fmt::format("fatal {}", text)); }

void VirtualShell::quit() {
  {
    std::lock_guard lock(mutex_);
    // Set before the call line wakes anyone, so a waiter that saw "quit" finds quitted() true.
    quit_ = true;
  }
  record("quit");
}

Status<> VirtualShell::copy_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::string(text);
  return Ok{};
}

Expected<std::string> VirtualShell::read_clipboard() {
  std::lock_guard lock(mutex_);
  // Empty text counts as no text: copying "" and then reading gives this error.
  if (clipboard_.empty()) return unexpected("the clipboard holds no text");
  return clipboard_;
}

Status<> VirtualShell::open_folder(const std::string& path) {
  record(fmt::format("open folder {}", path));
  return Ok{};
}

Status<> VirtualShell::show_item(const std::string& path) {
  record(fmt::format("show item {}", path));
  if (on_show_item) return on_show_item(path);
  return Ok{};
}

void VirtualShell::pick_folder(std::string_view title, FolderPicked done) {
  std::optional<std::string> picked;
  {
    std::lock_guard lock(mutex_);
    if (hold_pickers_) {
      // A held picker is answered with the folder scripted when answer_pickers runs, not the one
      // set now.
      held_pickers_.push_back(std::move(done));
    } else {
      picked = picked_;
    }
  }
  record(fmt::format("pick {}", title));
  if (done) done(std::move(picked));
}

void VirtualShell::add_window(std::string label, bool focused) {
  std::lock_guard lock(mutex_);
  // Leaves no call line, so calls() shows only what was asked of the shell.
  windows_.push_back(ShellWindow{std::move(label), focused});
}

std::vector<std::string> VirtualShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<VirtualShell::Emitted> VirtualShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

bool VirtualShell::wait_call(std::string_view line, bool prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a line recorded earlier satisfies the wait at
  // once. A timeout gives false.
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(calls_.begin(), calls_.end(), [&](const std::string& c) {
      return prefix ? c.rfind(line, 0) == 0 : c == line;
    });
  });
}

std::optional<VirtualShell::Emitted> VirtualShell::wait_emitted(const std::function<bool(const Emitted&)>& pred,
                                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<Emitted> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : emitted_) {
      // pred runs with the mutex held, so it must not call this shell. Each wake-up scans again
      // from the oldest event, so the earliest match is returned; a timeout returns none.
      if (pred(e)) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool VirtualShell::quitted() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

void VirtualShell::set_picked_folder(std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  picked_ = std::move(folder);
}

void VirtualShell::hold_pickers() {
  std::lock_guard lock(mutex_);
  hold_pickers_ = true;
}

std::size_t VirtualShell::answer_pickers() {
  std::vector<FolderPicked> held;
  std::optional<std::string> picked;
  {
    std::lock_guard lock(mutex_);
    hold_pickers_ = false;
    // Taken out under the lock and called after it, so an answer may open another picker. With
    // holding now off, that one is answered straight away.
    held.swap(held_pickers_);
    picked = picked_;
  }
  for (auto& done : held) done(picked);
  return held.size();
}

}  // namespace pellora::app
