/*
 * Builds the command line, working folder and environment of another process of this program,
 * passes them to spawn_detached and logs the outcome. The desktop client goes through a display
 * check and a spacing check, and its caller gets an empty result for a refusal and a failure
 * alike. The host path has neither check and returns the error text.
 */
#include "host/lifecycle/host_launch.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/clean_environment.h"
#include "common/debug_log.h"
#include "common/folders.h"
#include "common/paths.h"
#include "common/process_identity.h"

namespace pellora::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTag = "client";

// A variable that is set but empty counts as absent, so DISPLAY="" alone gives no display.
bool env_present(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The program's folder as the working folder; none for a bare name.
std::optional<std::string> folder_of(const fs::path& program) {
  // "/opt/app/run" gives "/opt/app"; "run" has no parent part and leaves the folder unset.
  if (!program.has_parent_path()) return std::nullopt;
  return program.parent_path().string();
}

}  // namespace

bool desktop_display_available() { return env_present("DISPLAY") || env_present("WAYLAND_DISPLAY"); }

DesktopClientLauncher::DesktopClientLauncher(Clock clock) : clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a null clock is replaced here, before launch() can
  // use it.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<pid_t> DesktopClientLauncher::launch(const std::optional<std::string>& focus_session) {
  if (!desktop_display_available()) return std::nullopt;
  {
    // Check and stamp share one lock, so of two threads arriving together only one goes on. The
    // slower start runs outside it.
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // After a launch at 100 s, a call at 109 s is refused and one at 110 s passes. A refusal
    // leaves last_ alone, so repeated requests don't prolong the wait.
    if (last_ && now - *last_ < kDesktopClientSpacing) return std::nullopt;
    last_ = now;
  }
  fs::path program;
  if (const char* app = std::getenv(kEnvAppExe); app != nullptr && *app != '\0') {
    program = app;
  } else if (auto self = current_exe_path()) {
    program = *self;
  } else {
    return std::nullopt;
  }
  ProcessCommand command;
  command.argv.push_back(program.string());
  if (focus_session) {
    command.argv.emplace_back("--focus-session");
    command.argv.push_back(*focus_session);
  }
  command.cwd = folder_of(program);
  auto pid = spawn_detached(command, "the desktop client");
  if (!pid) {
    debug_log_echo(kTag, fmt::format("could not start the desktop client: {}", pid.error()));
    return std::nullopt;
  }
  debug_log_echo(kTag, fmt::format("started the desktop client pid={}", *pid));
  return *pid;
}

void launch_desktop_client(const std::optional<std::string>& focus_session) {
  // One instance for the process, since the spacing lives in its last_.
  static DesktopClientLauncher launcher;
  (void)launcher.launch(focus_session);
}

Expected<pid_t> launch_host_process(bool replace) {
  auto program = current_exe_path();
  if (!program) return unexpected("could not find this program's executable");
  ProcessCommand command;
  command.argv.push_back(program->string());
  if (replace) command.argv.emplace_back("--replace");
  command.argv.emplace_back("--host");
  const auto own = process_arguments();
  if (std::find(own.begin(), own.end(), std::string_view(kArgKeepEnvironment)) != own.end()) {
    // Asked to keep this environment: the host gets it, and the switch, as they stand.
    command.argv.emplace_back(kArgKeepEnvironment);
    command.env.reset();
  } else if (auto clean = command_use_default_environment(command); clean) {
    command.argv.emplace_back(kArgEnvironmentCleaned);
  } else {
    // Drops whatever the failed call left in env; neither environment switch is passed in this
    // case.
    command.env.reset();
    debug_log_echo(kTag, fmt::format("starting the host in this environment: no clean one ({})",
                                     clean.error()));
  }
  command.cwd = folder_of(*program);
  auto pid = spawn_detached(command, "the host");
  if (!pid) return unexpected(std::move(pid).error());
  debug_log_echo(kTag, fmt::format("started the host pid={} from {} (replace: {})", *pid,
                                   path_text(*program), replace));
  return *pid;
}

}  // namespace pellora::state
