/*
 * Decides when the app ends, restarts or comes to the front, and carries that out through the link
 * and the shell. A quit and a relaunch leave in the same order: a goodbye to the host, the
 * quitting flag, then the shell's exit, so windows that go meanwhile start no second exit. Waits
 * run on threads that the destructor joins. loop_options() hands the connection loop callbacks
 * into this object, which therefore has to outlive the loop.
 */
#include "app/app_lifecycle.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/folders.h"
#include "platform/detached_start.h"

namespace pellora::app {

namespace fs = std::filesystem;

AppLifecycle::AppLifecycle(WindowShell& shell, HostLink& link, LifecycleOptions options)
    : shell_(shell), link_(link), options_(std::move(options)) {
  if (options_.program) {
    program_ = *options_.program;
  } else if (auto self = state::current_exe_path()) {
    program_ = *self;
  }
  if (!options_.reopen_path) options_.reopen_path = reopen_file_path();
  // An empty path means no file. The reset comes after the default is filled in; the other way
  // round an empty path would get the default one.
  if (options_.reopen_path && options_.reopen_path->empty()) options_.reopen_path.reset();
  if (!options_.spawn) {
    options_.spawn = [](const std::vector<std::string>& argv) { return platform::spawn_detached(argv); };
  }
  if (!options_.now_ms) options_.now_ms = [] { return state::debug_now_unix_ms(); };
  if (!options_.log) options_.log = [](std::string_view line) { state::debug_log_echo("client", line); };
  if (!options_.after) {
    options_.after = [this](std::chrono::milliseconds delay, std::function<void()> check) {
      run_on_thread([this, delay, check = std::move(check)] {
        state::debug_set_thread_label("client-empty");
        std::unique_lock lock(threads_mutex_);
        if (threads_cv_.wait_for(lock, delay, [this] { return stopping_; })) return;
        // check runs without the lock: it calls into the shell and the link, and run_on_thread and
        // the destructor need the same mutex.
        lock.unlock();
        check();
      });
    };
  }
  focus_request_ = options_.args.focus_session;
}

AppLifecycle::~AppLifecycle() {
  std::vector<std::thread> threads;
  {
    // The threads are taken out under the lock and joined without it, because a waiting empty
    // check must get the mutex back before it can end. With stopping_ set, run_on_thread adds no
    // thread that would be missed here.
    std::lock_guard lock(threads_mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  threads_cv_.notify_all();
  for (auto& t : threads) t.join();
}

void AppLifecycle::run_on_thread(std::function<void()> job) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return;
  threads_.emplace_back(std::move(job));
}

void AppLifecycle::quit_app() {
  link_.notify_message(wire::ClientMsg{wire::client_msg::Goodbye{"quit"}});
  quitting_ = true;
  shell_.quit();
}

void AppLifecycle::show_fatal_error(std::string_view text) {
  options_.log(text);
  shell_.show_fatal(text);
  quit_app();
}

// A call while a relaunch runs, or after one succeeded, returns Ok and does nothing; a failed
// start clears the flag again. The open projects are collected first, while their windows still
// exist.
Status<> AppLifecycle::relaunch(bool for_host) {
  if (relaunch_once_.exchange(true)) return Ok{};

  std::vector<wire::ReopenWindow> reopen;
  for (const auto& w : shell_.windows()) {
    if (auto project = link_.window_project(w.label)) reopen.push_back(wire::ReopenWindow{*project, w.focused});
  }
  if (options_.reopen_path) {
    auto written = write_reopen_file(*options_.reopen_path, reopen_file_text(options_.now_ms(), reopen));
    if (!written) options_.log(fmt::format("could not write reopen.json: {}", written.error()));
  }

  // The new process starts first and waits for this one to end, so a start that fails leaves the
  // app as it was: its windows open and its link in place.
  Expected<pid_t> started = unexpected("could not find this program's executable");
  if (!program_.empty()) {
    std::vector<std::string> argv{program_.string()};
    for (auto& arg : relaunch_arguments(::getpid(), for_host, options_.args.keep_environment)) {
      argv.push_back(std::move(arg));
    }
    started = options_.spawn(argv);
  }
  if (!started) {
    std::string text = fmt::format("could not relaunch: {}", started.error());
    options_.log(text);
    // No new process will take this file, so it goes; otherwise a start by hand within two minutes
    // would open these projects again.
    if (options_.reopen_path) {
      std::error_code ec;
      fs::remove(*options_.reopen_path, ec);
    }
    relaunch_once_ = false;
    return unexpected(std::move(text));
  }

  link_.notify_message(wire::ClientMsg{wire::client_msg::Goodbye{"relaunch"}});
  // Set before the windows go, so window_destroyed() neither quits again nor starts an empty check
  // for the last of them.
  quitting_ = true;
  hand_off_windows();
  shell_.quit();
  return Ok{};
}

void AppLifecycle::hand_off_windows() {
  const auto windows = shell_.windows();
  for (const auto& w : windows) {
    (void)shell_.window_op(w.label, wire::WindowOp{wire::WindowOp::Destroy{}});
  }
  const auto deadline = std::chrono::steady_clock::now() + kHandOffLimit;
  while (!shell_.windows().empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      state::debug_log_echo("openwin", fmt::format("handoff: windows had not finished closing after {}ms; exiting anyway",
                                                   kHandOffLimit.count()));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  state::debug_log_echo("openwin", fmt::format("handoff: closed {} window(s) before exiting", windows.size()));
}

// The mark stays until window_destroyed() takes it, which is how that hook tells the user's close
// from any other.
void AppLifecycle::close_requested(std::string_view label) {
  std::lock_guard lock(mutex_);
  user_closed_.insert(std::string(label));
}

void AppLifecycle::window_destroyed(std::string_view label) {
  bool by_user = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = user_closed_.find(label); it != user_closed_.end()) {
      user_closed_.erase(it);
      by_user = true;
    }
  }
  link_.notify_message(wire::ClientMsg{wire::client_msg::Closed{std::string(label), by_user}});
  link_.forget_window_project(label);
  const auto windows = shell_.windows();
  // The shell may still list the window that is going, so its own label does not count. With "a"
  // going and "b" open nothing more happens; with "a" alone the app quits at once or starts the
  // empty check, depending on by_user.
  const bool others = std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.label != label; });
  if (others || quitting_) return;
  if (by_user) {
    quit_app();
  } else {
    start_empty_check();
  }
}

// The conditions are read when the delay is over, so a window opened within the 3 s keeps the app
// running. Without a link at that moment the check does nothing and is not repeated.
void AppLifecycle::start_empty_check() {
  options_.after(kEmptyQuitDelay, [this] {
    if (shell_.windows().empty() && link_.linked() && !quitting_) quit_app();
  });
}

void AppLifecycle::window_focused(std::string_view label, bool focused) {
  link_.notify_message(wire::ClientMsg{wire::client_msg::Focused{std::string(label), focused}});
}

// When the link takes the message, nothing more is done here. Otherwise the session id is kept for
// the next hello, replacing an earlier one, and a window that is already open is raised.
void AppLifecycle::second_start(const std::vector<std::string>& args) {
  const auto parsed = parse_app_args(args);
  bool sent = false;
  if (parsed.focus_session) {
    sent = link_.notify("", "focus_session", {{"sessionId", *parsed.focus_session}});
  } else {
    sent = link_.notify("", "show_window", nlohmann::json::object());
  }
  if (sent) return;
  if (parsed.focus_session) {
    std::lock_guard lock(mutex_);
    focus_request_ = parsed.focus_session;
  }
  focus_first_window();
}

void AppLifecycle::focus_first_window() {
  auto windows = shell_.windows();
  if (windows.empty()) return;
  std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  auto it = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.focused; });
  const std::string label = it != windows.end() ? it->label : windows.front().label;
  (void)shell_.window_op(label, wire::WindowOp{wire::WindowOp::Unminimize{}});
  (void)shell_.window_op(label, wire::WindowOp{wire::WindowOp::Show{}});
  (void)shell_.window_op(label, wire::WindowOp{wire::WindowOp::Focus{}});
}

// Leaves the request in place, so a hello that gets no welcome loses nothing; the loop takes it
// once a host has accepted.
std::optional<std::string> AppLifecycle::peek_focus_request() const {
  std::lock_guard lock(mutex_);
  return focus_request_;
}

std::optional<std::string> AppLifecycle::take_focus_request() {
  std::lock_guard lock(mutex_);
  return std::exchange(focus_request_, std::nullopt);
}

// Meant for one call per process, since it uses up reopen.json. The start-up facts overwrite those
// passed in, while steps such as fatal or launch_host that are already set stay.
LoopOptions AppLifecycle::loop_options(LoopOptions o) {
  o.relaunched_from = options_.args.relaunched_from.has_value();
  o.relaunched_for_host = options_.args.relaunched_for_host;
  o.reopen = take_reopen_windows(options_.reopen_path, options_.now_ms());
  o.focus_request = [this] { return peek_focus_request(); };
  o.focus_taken = [this] { (void)take_focus_request(); };
  if (!o.fatal) o.fatal = [this](std::string_view text) { show_fatal_error(text); };
  if (!o.quit) o.quit = [this] { quit_app(); };
  if (!o.relaunch_for_host) {
    o.relaunch_for_host = [this] {
      // The relaunch waits for the windows to close on the shell's thread; never on the loop's.
      run_on_thread([this] {
        if (auto done = relaunch(true); !done) show_fatal_error(done.error());
      });
    };
  }
  if (!o.launch_host) {
    o.launch_host = [this](bool replace) -> Expected<pid_t> {
      if (program_.empty()) return unexpected("could not find this program's executable");
      return launch_host_for_app(program_, replace, options_.args.keep_environment);
    };
  }
  return o;
}

}  // namespace pellora::app
