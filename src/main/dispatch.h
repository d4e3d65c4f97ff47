#pragma once
// Process entry: one executable serves every role (desktop app, background host, terminal keeper,
// command line and a few system roles). The entry tests the arguments in a fixed order and hands
// control to the first role that applies. Role tests compare whole arguments only.

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellora::entry {

// The mode of a start that is not a command.
enum class StartMode : int {
  Host = 0,     // a host flag is present
  Replace = 1,  // no host flag, and "--replace" is present
  App = 2,      // otherwise
};

// True when some argument is "--host" or "--headless", or "-Embedding" in any ASCII case.
bool args_have_host_flag(const std::vector<std::string>& args);
bool args_want_host_mode(std::span<const std::string> args);

StartMode start_mode_from_args(const std::vector<std::string>& args);

// Sets the process's headless flag from args_want_host_mode unless it was already set, and returns
// the stored value. Without arguments it reads the process's own command line.
bool init_headless_flag(std::span<const std::string> args);
bool init_headless_flag();

// The process's command-line arguments, the program path included (empty when they cannot be read).
std::vector<std::string> process_args();

// True only when PELLORA_CRASH_REPORTS is exactly "1".
bool read_crash_reports_env();

// What the desktop app is built from; made on a thread of its own with an 8 MiB stack.
struct AppContext {
  std::string identifier;
};

// The entries of the roles. Each one is replaceable, so the choice of role can be checked without
// running it; default_role_entries() gives the real ones.
struct RoleEntries {
  // "--terminal-exec" as the first argument: the arguments after it; its result is the exit code.
  std::function<int(const std::vector<std::string>& args)> terminal_exec;
  // "--rpc-probe": registers the handoff server and parks; its result is the exit code.
  std::function<int()> handoff_probe;
  // The elevated firewall step over the given program paths; its result is the exit code.
  std::function<int(const std::vector<std::string>& programs)> firewall_rules;
  // The elevated boot registration: an exit code when the arguments hold its switches, else none.
  std::function<std::optional<int>(const std::vector<std::string>& args)> boot_elevated_helper;
  // "--terminal-keeper": the keeper; 0 once it returns.
  std::function<int()> terminal_keeper;
  // The command line over the arguments without the program path: an exit code, or none.
  std::function<std::optional<int>(const std::vector<std::string>& arguments)> cli_main;
  // Readies a host start before any thread exists (signal mask and dispositions); may be empty.
  std::function<void()> prepare_host_process;
  // True when a replacement process was started in the user's clean environment.
  std::function<bool()> restart_in_clean_environment;
  // The "--replace" takeover of a running host; the start goes on with its mode afterwards.
  std::function<void()> replace_running_host;
  // Builds the desktop app's context; may throw, which ends the start with 101.
  std::function<AppContext()> build_app_context;
  // The desktop app; 0 once it returns.
  std::function<int(AppContext)> app_run;
  // The background host in mode Host or Replace; 0 or 1.
  std::function<int(StartMode)> run_background_host;
  // Where the entry writes its own failures.
  std::FILE* err = stderr;
};

RoleEntries default_role_entries();

// The firewall step when some argument is "--allow-firewall": the code of the rules over every
// argument after its first occurrence. None otherwise.
std::optional<int> run_allow_firewall(const std::vector<std::string>& args, const RoleEntries& roles);

// Picks the role for the arguments (program path included), runs it and returns the exit code that
// the process ends with.
int dispatch_role(const std::vector<std::string>& args, const RoleEntries& roles);

// The process entry: dispatches with the real roles and ends the process with the role's code.
[[noreturn]] void dispatch_start_role(int argc, char** argv);

}  // namespace pellora::entry
