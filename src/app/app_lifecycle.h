#pragma once
// The desktop app's life: when it quits (the user's last close at once; a last window that went
// otherwise after 3 s, only while a host is linked), fatal errors, the relaunch that restarts the
// app (reopen.json first, then the new process, then goodbye and the windows closed), a second
// start of the program, and the start-up facts the connection loop reports in its hellos.
//
// The window shell calls the window hooks from its own thread; the relaunch blocks for up to 2 s
// while the windows close, so it never runs on the shell's thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_startup.h"
#include "app/connection_loop.h"
#include "app/host_link.h"
#include "app/window_shell.h"
#include "platform/expected.h"

namespace pellora::app {

// How long an app without windows waits before it quits, when the last one was not the user's.
inline constexpr std::chrono::milliseconds kEmptyQuitDelay = 3'000ms;
// How long a relaunch waits for its windows to close.
inline constexpr std::chrono::milliseconds kHandOffLimit = 2'000ms;

// The outside steps of the app's life; every empty member has the real default.
struct LifecycleOptions {
  AppArgs args;
  // The program a relaunch starts and hosts are started from; default: this program as it was
  // started (current_exe_path, read before an update could rename the running file).
  std::optional<std::filesystem::path> program;
  // reopen.json; default: reopen_file_path(). An empty path: none.
  std::optional<std::filesystem::path> reopen_path;
  // Starts the relaunched app (argv[0] is the program); its pid or the error text.
  std::function<Expected<pid_t>(const std::vector<std::string>& argv)> spawn;
  // Unix milliseconds, for reopen.json.
  std::function<std::int64_t()> now_ms;
  // Runs `check` after `delay` (the empty check); default: a thread labelled "client-empty".
  std::function<void(std::chrono::milliseconds delay, std::function<void()> check)> after;
  std::function<void(std::string_view)> log;  // under "client"
};

class AppLifecycle {
 public:
  AppLifecycle(WindowShell& shell, HostLink& link, LifecycleOptions options = {});
  ~AppLifecycle();
  AppLifecycle(const AppLifecycle&) = delete;
  AppLifecycle& operator=(const AppLifecycle&) = delete;

  const AppArgs& args() const { return options_.args; }
  const std::filesystem::path& program() const { return program_; }

  // Goodbye "quit" (when linked), the quitting flag, and the shell's exit with code 0.
  void quit_app();
  // Logs the text, shows it in the shell's modal box, then quits.
  void show_fatal_error(std::string_view text);
  // Restarts the app: at most one relaunch runs to its end per process. The error
  // "could not relaunch: …" when the new process could not be started; the app then keeps its
  // windows and a later relaunch may try again.
  Status<> relaunch(bool for_host);

  // Window hooks of the shell.
  void close_requested(std::string_view label);
  void window_destroyed(std::string_view label);
  void window_focused(std::string_view label, bool focused);
  // Whether the shell may end its loop when it asks to.
  bool exit_allowed() const { return quitting_.load(); }
  bool quitting() const { return quitting_.load(); }

  // A second start of the program with `args` (without the program path).
  void second_start(const std::vector<std::string>& args);

  std::optional<std::string> peek_focus_request() const;
  std::optional<std::string> take_focus_request();

  // The connection loop's options for this app: its start-up facts, reopen.json taken now, the
  // fatal, quit and relaunch steps of this object, and hosts started from program().
  LoopOptions loop_options(LoopOptions base = {});

 private:
  void hand_off_windows();
  void focus_first_window();
  void start_empty_check();
  // Runs `job` on a thread of its own, joined when this object goes.
  void run_on_thread(std::function<void()> job);

  WindowShell& shell_;
  HostLink& link_;
  LifecycleOptions options_;
  std::filesystem::path program_;
  std::atomic<bool> relaunch_once_{false};
  std::atomic<bool> quitting_{false};
  mutable std::mutex mutex_;  // "startup"
  std::optional<std::string> focus_request_;
  std::set<std::string, std::less<>> user_closed_;
  // The threads of empty checks and relaunches for a host; an empty check ends early when this
  // object goes.
  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pellora::app
