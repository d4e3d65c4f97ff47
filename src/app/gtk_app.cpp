#include "app/gtk_app.h"

#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/connection_loop.h"
#include "app/geometry_sampler.h"
#include "app/gtk_shell.h"
#include "app/host_link.h"
#include "app/host_messages.h"
#include "app/host_status.h"
#include "app/main_queue.h"
#include "app/window_jobs.h"
#include "common/debug_log.h"

namespace pellora::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kEmptyCheckDelay = 3s;

// The value after the first occurrence of `flag`, when there is one.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

// Everything the running app holds; made once, on the first start's command line.
struct GtkApp {
  GtkApplication* gtk = nullptr;
  MainQueue main;
  HostLink link;
  HostPrompt prompt;
  NoTaskbar taskbar;
  std::atomic<bool> quitting{false};
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<WindowJobs> window_jobs;
  std::unique_ptr<WindowJobs> page_calls;
  std::unique_ptr<GeometrySampler> sampler;
  std::unique_ptr<ClientContext> client;
  std::unique_ptr<CommandContext> commands;
  boost::asio::io_context io;
  std::thread runtime;

  explicit GtkApp(GtkApplication* app) : gtk(app) {}

  // Goodbye to the host, then the main loop ends with code 0.
  void quit_app() {
    link.notify_message(wire::ClientMsg{wire::ClientMsg::Goodbye{"quit"}});
    quitting = true;
    main.post([this] {
      g_application_release(G_APPLICATION(gtk));
      g_application_quit(G_APPLICATION(gtk));
    });
  }

  void window_destroyed(const std::string& label, bool by_user) {
    link.notify_message(wire::ClientMsg{wire::ClientMsg::Closed{label, by_user}});
    link.forget_window_project(label);
    if (shell->window_count() > 0 || quitting) return;
    if (by_user) return quit_app();
    // A window the user did not close: the app ends only if it stays empty with a live host.
    std::thread([this] {
      state::debug_set_thread_label("client-empty");
      std::this_thread::sleep_for(kEmptyCheckDelay);
      if (shell->window_count() == 0 && link.linked() && !quitting) quit_app();
    }).detach();
  }

  void second_start(const std::vector<std::string>& args) {
    const auto focus = flag_value(args, "--focus-session");
    const bool written = focus ? link.notify("", "focus_session", {{"sessionId", *focus}})
                               : link.notify("", "show_window", nlohmann::json::object());
    if (written) return;
    // No host to ask: one of this app's windows comes forward.
    std::thread([this] { shell->focus_first_window(); }).detach();
  }

  void set_up(const std::vector<std::string>& args) {
    g_application_hold(G_APPLICATION(gtk));
    ShellEvents events;
    events.destroyed = [this](const std::string& label, bool by_user) { window_destroyed(label, by_user); };
    events.focused = [this](const std::string& label, bool focused) {
      link.notify_message(wire::ClientMsg{wire::ClientMsg::Focused{label, focused}});
    };
    events.geometry = [this](const wire::ObservedWindow& observed) { sampler->sample(observed); };
    events.call = [this](const std::string& label, PageCall call, Resolver resolve) {
      page_calls->post([this, label, call = std::move(call), resolve = std::move(resolve)]() mutable {
        dispatch_command(*commands, label, call.cmd, std::move(call.args), std::move(resolve));
      });
    };
    events.quit = [this] { quit_app(); };
    shell = std::make_unique<GtkShell>(gtk, main, std::move(events));
    window_jobs = std::make_unique<WindowJobs>();
    page_calls = std::make_unique<WindowJobs>();
    sampler = std::make_unique<GeometrySampler>([this](const wire::ObservedWindow& observed) {
      link.notify_message(wire::ClientMsg{wire::ClientMsg::Geometry{observed}});
    });
    client = std::make_unique<ClientContext>(ClientContext{link, *shell, *window_jobs, taskbar});
    commands = std::make_unique<CommandContext>(CommandContext{&link, prompt, *shell, nullptr});

    LoopOptions options;
    options.focus_session = flag_value(args, "--focus-session");
    options.relaunched_for_host =
        std::find(args.begin(), args.end(), "--relaunched-for-host") != args.end();
    boost::asio::co_spawn(io, client_session_run(io, *client, prompt, std::move(options)), boost::asio::detached);
    runtime = std::thread([this] {
      state::debug_set_thread_label("client-loop");
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
  }
};

std::vector<std::string> command_line_args(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const auto args = command_line_args(command_line);
  if (g_application_command_line_get_is_remote(command_line)) {
    app->second_start(args);
    return 0;
  }
  if (!app->shell) app->set_up(args);
  return 0;
}

}  // namespace

int gtk_app_run(const std::vector<std::string>& args) {
  state::debug_set_thread_label("main");
  // The loop's threads block while they wait for the main thread; GTK must not be used before.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "pellora: error while building Pellora: GTK could not open the display\n");
    return 1;
  }
  GtkApplication* gtk = gtk_application_new("com.pellora.desktop", G_APPLICATION_HANDLES_COMMAND_LINE);
  // Held for the process's life: the app's threads may still reach it while the process ends.
  auto* app = new GtkApp(gtk);
  g_signal_connect(gtk, "command-line", G_CALLBACK(&on_command_line), app);
  std::vector<std::string> argv_text{"pellora"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int code = g_application_run(G_APPLICATION(gtk), static_cast<int>(argv_text.size()), argv.data());
  if (app->runtime.joinable()) {
    // The goodbye queued by quit_app reaches the socket a few turns of the runtime later (the
    // writer wakes, resumes and writes): let those turns run, then end the runtime.
    auto turned = std::make_shared<std::promise<void>>();
    std::function<void(int)> turn = [&](int left) {
      if (left == 0) return turned->set_value();
      boost::asio::post(app->io, [&turn, left] { turn(left - 1); });
    };
    turn(8);
    turned->get_future().wait_for(1s);
    // Not joined: the runtime may be waiting on the main loop that just ended.
    app->io.stop();
  }
  std::fflush(nullptr);
  // Worker threads may still wait on the main loop that just ended: the process ends here.
  ::_exit(code);
}

}  // namespace pellora::app
