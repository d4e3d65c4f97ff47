#include "app/gtk_app.h"

#include <unistd.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <cstdio>
#include <memory>

#include <gtk/gtk.h>

#include "app/app_core.h"
#include "app/app_startup.h"
#include "app/geometry_sampler.h"
#include "app/gtk_shell.h"
#include "app/main_queue.h"
#include "common/debug_log.h"

namespace pellora::app {

namespace {

using namespace std::chrono_literals;

// The GTK side of the running app: the shell and its geometry sampler around the app's core, made
// once, on the first start's command line.
struct GtkApp {
  GtkApplication* gtk = nullptr;
  MainQueue main;
  std::unique_ptr<GtkShell> shell;
  std::unique_ptr<GeometrySampler> sampler;
  std::unique_ptr<AppCore> core;

  explicit GtkApp(GtkApplication* app) : gtk(app) {}

  void set_up(const std::vector<std::string>& args) {
    g_application_hold(G_APPLICATION(gtk));
    ShellEvents events;
    events.close_requested = [this](const std::string& label) { core->lifecycle.close_requested(label); };
    events.destroyed = [this](const std::string& label) { core->lifecycle.window_destroyed(label); };
    events.focused = [this](const std::string& label, bool focused) {
      core->lifecycle.window_focused(label, focused);
    };
    events.geometry = [this](const wire::ObservedWindow& observed) { sampler->sample(observed); };
    // Page calls are dispatched where they arrive, on the main thread, in their order; nothing in
    // the dispatch waits.
    events.call = [this](const std::string& label, PageCall call, Resolver resolve) {
      core->dispatch(label, call.cmd, std::move(call.args), std::move(resolve));
    };
    // The life cycle's quit (after its goodbye): the main loop ends and the process exits with 0.
    events.quit = [this] {
      main.post([this] {
        if (!core->lifecycle.exit_allowed()) return;
        g_application_release(G_APPLICATION(gtk));
        g_application_quit(G_APPLICATION(gtk));
      });
    };
    shell = std::make_unique<GtkShell>(gtk, main, std::move(events));
    LifecycleOptions lifecycle;
    lifecycle.args = parse_app_args(args);
    core = std::make_unique<AppCore>(*shell, std::move(lifecycle));
    sampler = std::make_unique<GeometrySampler>([this](const wire::ObservedWindow& observed) {
      core->link.notify_message(wire::ClientMsg{wire::ClientMsg::Geometry{observed}});
    });
    core->start();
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
    if (app->core) app->core->lifecycle.second_start(args);
    return 0;
  }
  if (!app->shell) app->set_up(args);
  return 0;
}

}  // namespace

int gtk_app_run(const std::vector<std::string>& args) {
  state::debug_set_thread_label("main");
  // A relaunched app waits for the one it replaces, which still holds the application's name.
  wait_for_replaced_process(parse_app_args(args));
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
  // The goodbye queued by the quit reaches the socket a few turns of the runtime later.
  if (app->core) app->core->let_writes_finish(1s);
  std::fflush(nullptr);
  // Worker threads may still wait on the main loop that just ended: the process ends here.
  ::_exit(code);
}

}  // namespace pellora::app
