#pragma once
// The window shell on GTK 3 and WebKit2GTK: one undecorated GtkWindow holding one WebKitWebView per
// label, the page's calls and events, an 8 px resize band around the page, and the desktop's
// clipboard, folder picker, opener and file manager. GTK is touched on the main thread only: every
// call from another thread goes through the main queue and waits for it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/app_commands.h"
#include "app/main_queue.h"
#include "app/page_link.h"
#include "app/window_shell.h"

typedef struct _GtkApplication GtkApplication;

namespace pellora::app {

// What the shell reports to the app, on the main thread.
struct ShellEvents {
  // The user asked to close the window (it is destroyed next).
  std::function<void(const std::string& label)> close_requested;
  // The window is gone.
  std::function<void(const std::string& label)> destroyed;
  std::function<void(const std::string& label, bool focused)> focused;
  // A move or resize of a "terminal-" window, in physical pixels.
  std::function<void(const wire::ObservedWindow& observed)> geometry;
  // A page call that is not a window command; the resolver may be called from any thread.
  std::function<void(const std::string& label, PageCall call, Resolver resolve)> call;
  // The shell's quit: after the app's goodbye, the main loop ends.
  std::function<void()> quit;
};

class GtkShell final : public WindowShell {
 public:
  GtkShell(GtkApplication* app, MainQueue& main, ShellEvents events);
  ~GtkShell() override;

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
  void pick_folder(std::string_view title, FolderPicked done) override;
  Status<> show_item(const std::string& path) override;

  // How many windows exist; from any thread.
  std::size_t window_count() const { return count_.load(); }

  struct Window;

 private:
  friend struct Window;
  wire::OpenOutcome build_window(const wire::OpenWindow& request);  // main thread
  void forget(Window* window);                                     // main thread
  Window* find(std::string_view label);                            // main thread

  GtkApplication* app_;
  MainQueue& main_;
  ShellEvents events_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread only
  std::atomic<std::size_t> count_{0};
};

}  // namespace pellora::app
