/*
 * Turns the process's arguments into one role and ends the process with that role's exit code.
 * dispatch_role tries the roles in a fixed order through the replaceable entries, and an entry
 * that returns no code lets the next test run. Arguments here include the program path, which is
 * cut off before the command line sees them. A desktop start first builds its context on a
 * separate thread and then runs the app on the calling one. The headless flag lives in shared
 * process state and keeps its first value.
 */
#include "main/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/process_flags.h"
#include "main/cli.h"

namespace pellora::entry {

namespace {

constexpr std::size_t kAppContextStack = 0x800000;  // 8 MiB

bool any_equals(std::span<const std::string> args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == word; });
}

// Lives on run_app's stack, which is valid because run_app joins the thread before it returns.
// Afterwards either `context` is set or `failure` holds a text.
struct AppContextJob {
  const RoleEntries* roles = nullptr;
  std::optional<AppContext> context;
  std::string failure;
};

void* build_app_context_thread(void* raw) {
  auto* job = static_cast<AppContextJob*>(raw);
  // An exception that left a thread's start function would terminate the process, so it is turned
  // into text for run_app to print.
  try {
    job->context = job->roles->build_app_context();
  } catch (const std::exception& e) {
    job->failure = e.what();
    if (job->failure.empty()) job->failure = "unknown error";
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

int run_app(const RoleEntries& roles) {
  AppContextJob job;
  job.roles = &roles;
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0;
  // The attributes are destroyed just when their init succeeded. Destroying them after the thread
  // has started doesn't affect that thread.
  if (created) {
    created = pthread_attr_setstacksize(&attr, kAppContextStack) == 0 &&
              pthread_create(&thread, &attr, build_app_context_thread, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!created) {
    fmt::print(roles.err, "unable to create thread with 8MiB stack\n");
    std::fflush(roles.err);
    return 101;
  }
  // The join makes the thread's writes to `job` visible here, so no lock is needed.
  pthread_join(thread, nullptr);
  if (!job.context) {
    fmt::print(roles.err, "pellora: the generated app context failed during creation: {}\n",
               job.failure);
    std::fflush(roles.err);
    return 101;
  }
  return roles.app_run(std::move(*job.context));
}

}  // namespace

bool args_want_host_mode(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--host" || a == "--headless" || state::is_embedding_arg(a);
  });
}

bool args_have_host_flag(const std::vector<std::string>& args) { return args_want_host_mode(args); }

// A host flag wins over "--replace", so `--replace --headless` is Host. dispatch_role tests for
// "--replace" itself, so the takeover still runs for that start.
StartMode start_mode_from_args(const std::vector<std::string>& args) {
  if (args_have_host_flag(args)) return StartMode::Host;
  if (any_equals(args, "--replace")) return StartMode::Replace;
  return StartMode::App;
}

bool init_headless_flag(std::span<const std::string> args) {
  // The first stored value stays: a later call with other arguments returns it and changes
  // nothing.
  if (state::headless_flag_is_set()) return state::headless_flag();
  return state::headless_flag_init(args_want_host_mode(args));
}

bool init_headless_flag() {
  if (state::headless_flag_is_set()) return state::headless_flag();
  std::vector<std::string> args = process_args();
  return init_headless_flag(args);
}

// The kernel ends each argument with a NUL. "a\0\0b\0" gives "a", an empty argument and "b"; the
// last NUL adds no further entry because `start` has then reached the end. A file that can't be
// opened reads as empty and gives no arguments.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

bool read_crash_reports_env() {
  const char* value = std::getenv("PELLORA_CRASH_REPORTS");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<int> run_allow_firewall(const std::vector<std::string>& args, const RoleEntries& roles) {
  std::optional<std::vector<std::string>> programs = firewall_allow_elevated_entry(args);
  if (!programs) return std::nullopt;
  // Runs even with an empty list, as when "--allow-firewall" is the last argument.
  return roles.firewall_rules(*programs);
}

int dispatch_role(const std::vector<std::string>& args, const RoleEntries& roles) {
  // 0. A program started through this terminal: only as the first argument, so that the program's
  // own arguments pick no role.
  if (args.size() >= 2 && args[1] == "--terminal-exec") {
    return roles.terminal_exec(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  // 1. The handoff probe.
  if (any_equals(args, "--rpc-probe")) return roles.handoff_probe();
  // 2. The elevated firewall step.
  if (std::optional<int> code = run_allow_firewall(args, roles)) return *code;
  // 3. The elevated boot registration.
  if (std::optional<int> code = roles.boot_elevated_helper(args)) return *code;
  // 4. The terminal keeper, ahead of the command line so "--terminal-keeper status" is the keeper.
  if (any_equals(args, "--terminal-keeper")) {
    // Set before the keeper starts, since control doesn't come back here until the keeper is done.
    state::crash_reports_flag_set(read_crash_reports_env());
    return roles.terminal_keeper();
  }
  // 5. The command line.
  std::vector<std::string> arguments;
  // With no arguments at all there isn't a program path to skip, and begin() + 1 would lie past
  // the end.
  if (!args.empty()) arguments.assign(args.begin() + 1, args.end());
  if (std::optional<int> code = roles.cli_main(arguments)) return *code;
  // 6. A host started from another program starts again in the user's clean environment.
  StartMode mode = start_mode_from_args(args);
  // This entry is tested because it may be empty; calling an empty std::function throws. It comes
  // before the restart, and when the restart succeeds this process ends with 0 without reaching
  // the takeover.
  if (mode != StartMode::App && roles.prepare_host_process) roles.prepare_host_process();
  if (mode != StartMode::App && roles.restart_in_clean_environment()) return 0;
  // 7. The takeover, then this same process goes on with its mode.
  if (any_equals(args, "--replace")) roles.replace_running_host();
  // 8. The mode.
  mode = start_mode_from_args(args);
  if (mode == StartMode::App) return run_app(roles);
  return roles.run_background_host(mode);
}

void dispatch_start_role(int argc, char** argv) {
  // A negative argc is treated as 0, which keeps the range from running backwards.
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  int code = dispatch_role(args, default_role_entries());
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace pellora::entry
