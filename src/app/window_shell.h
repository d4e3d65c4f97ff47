#pragma once
// What the app needs of its window shell: its windows, events and scripts into their web views,
// the host's window requests, and the few desktop facilities the page's commands use. The GTK shell
// implements it on a display; the virtual shell records every call, for tests and the test bridge.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.h"
#include "wire/ui_messages.h"

namespace pellora::app {

// The folder picker's answer: the chosen folder, none when the user cancelled, or the error text.
using FolderPicked = std::function<void(Expected<std::optional<std::string>>)>;

// One window of the shell as the hello reports it.
struct ShellWindow {
  std::string label;
  bool focused = false;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // The web view windows, in the shell's order.
  virtual std::vector<ShellWindow> windows() = 0;
  // An event to the web view of one window (nobody when there is none), or to every one.
  virtual void emit(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // Runs "location.reload()" in every web view; failures are ignored.
  virtual void reload_all() = 0;

  // Opens a window the host asked for.
  virtual wire::OpenOutcome open_window(const wire::OpenWindow& window) = 0;
  // Applies one operation to a window; false when the window is not there.
  virtual bool window_op(std::string_view label, const wire::WindowOp& op) = 0;
  // Makes sure some window exists, to show the start-host prompt in.
  virtual void ensure_waiting_window() = 0;

  // Shows a fatal error in a modal box titled with the product name.
  virtual void show_fatal(std::string_view text) = 0;
  // Ends the shell's loop; the app then exits with code 0.
  virtual void quit() = 0;

  // Desktop facilities of the page's local commands.
  virtual Status<> copy_text(std::string_view text) = 0;
  virtual Expected<std::string> read_clipboard() = 0;
  // Opens a folder with the user's default handler.
  virtual Status<> open_folder(const std::string& path) = 0;
  // Shows the folder picker titled `title` and returns; `done` gets the answer once the user has
  // chosen, from any thread. No thread waits for the user meanwhile.
  virtual void pick_folder(std::string_view title, FolderPicked done) = 0;
  // Shows a file selected in its folder (the file manager), never opening the file itself.
  virtual Status<> show_item(const std::string& path) = 0;
};

}  // namespace pellora::app
