#pragma once
// A window shell without a display: windows are records, and every call the app makes of it is
// kept in order, with the events each web view received. Tests script its answers (the picked
// folder, the clipboard, the opener and the file manager).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window_shell.h"

namespace pellora::app {

class VirtualShell final : public WindowShell {
 public:
  struct Emitted {
    std::string label;  // empty: to every window
    std::string event;
    nlohmann::json payload;
  };

  std::vector<ShellWindow> windows() override;
  void emit(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void reload_all() override;
  wire::OpenOutcome open_window(const wire::OpenWindow& window) override;
  bool window_op(std::string_view label, const wire::WindowOp& op) override;
  void ensure_waiting_window() override;
  void show_fatal(std::string_view text) override;
  void quit() override;
  Status<> copy_text(std::string_view text) override;
  Expected<std::string> read_clipboard() override;
  Status<> open_folder(const std::string& path) override;
  Status<> show_item(const std::string& path) override;
  void pick_folder(std::string_view title, FolderPicked done) override;

  // Adds a window as if the user had one open.
  void add_window(std::string label, bool focused = false);
  // Every shell call so far, one line each ("open terminal-1", "fatal <text>", "reload", ...).
  std::vector<std::string> calls() const;
  std::vector<Emitted> emitted() const;
  // Waits until a call line equal to `line` (or, with `prefix`, starting with it) has been made.
  bool wait_call(std::string_view line, bool prefix = false, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until `pred` holds for some emitted event; that event.
  std::optional<Emitted> wait_emitted(const std::function<bool(const Emitted&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool quitted() const;

  // Scripted answers.
  void set_picked_folder(std::optional<std::string> folder);
  // From now on a picker stays open, as for a user who has not chosen yet, until answer_pickers().
  void hold_pickers();
  // Answers every held picker with the scripted folder and stops holding them; how many there were.
  std::size_t answer_pickers();
  std::function<Status<>(const std::string&)> on_show_item;
  // Called after a window went with a destroy operation, as a real shell reports it.
  std::function<void(const std::string& label)> on_destroyed;

 private:
  void record(std::string line);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ShellWindow> windows_;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::string clipboard_;
  std::optional<std::string> picked_;
  bool hold_pickers_ = false;
  std::vector<FolderPicked> held_pickers_;
  bool quit_ = false;
};

}  // namespace pellora::app
