// The real entries of every role. Roles that this build does not have yet say so and end with 1.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/app_start.h"
#include "host/lifecycle/handoff_server.h"
#include "host/lifecycle/host_assembly.h"
#include "host/shells/clean_restart.h"
#include "host/lifecycle/host_main.h"
#include "host/lifecycle/host_ownership.h"
#include "host/lifecycle/host_signals.h"
#include "keeper/keeper_server.h"
#include "main/cli.h"
#include "main/dispatch.h"
#include "main/terminal_exec.h"

namespace pellora::entry {

namespace {

// Prints to stderr and gives 1, so an unavailable role ends as a failure and not as a usage error,
// which is 2 on the command line.
int not_built(std::string_view role) {
  fmt::print(stderr, "pellora: {} is not built yet\n", role);
  std::fflush(stderr);
  return 1;
}

// Matches whole arguments in any position, the program path included.
bool has_boot_switch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--boot-register" || a == "--boot-unregister") return true;
  }
  return false;
}

}  // namespace

// Fills the table that dispatch_role works from. The lambdas capture nothing, so the table can be
// copied and outlive this call; `err` keeps its default, stderr.
RoleEntries default_role_entries() {
  RoleEntries roles;
  roles.terminal_exec = [](const std::vector<std::string>& args) { return terminal_exec_main(args); };
  // The lambda promises an int but has no return statement, so handoff_probe_main must not return
  // to it.
  roles.handoff_probe = []() -> int { state::handoff_probe_main(); };
  roles.firewall_rules = [](const std::vector<std::string>&) { return not_built("the firewall step"); };
  roles.boot_elevated_helper = [](const std::vector<std::string>& args) -> std::optional<int> {
    // No value tells dispatch_role to go on to the later roles. Without this test an ordinary
    // start would end here with 1.
    if (!has_boot_switch(args)) return std::nullopt;
    return not_built("the boot registration");
  };
  roles.terminal_keeper = [] {
    keeper::keeper_main();
    return 0;
  };
  roles.cli_main = [](const std::vector<std::string>& arguments) {
    return cli_main(arguments, stdout, stderr);
  };
  roles.prepare_host_process = [] { state::host_signals_prepare(); };
  roles.restart_in_clean_environment = [] { return state::restart_in_clean_environment(); };
  roles.replace_running_host = [] { state::replace_running_host(); };
  roles.build_app_context = [] { return AppContext{"com.pellora.desktop"}; };
  roles.app_run = [](AppContext) { return app::app_run(); };
  roles.run_background_host = [](StartMode mode) {
    state::HostMainOptions options;
    // The entry receives just the mode, so the arguments are read again from the process's own
    // command line.
    options.args = process_args();
    // True for `--replace` alone. With `--replace --host` the mode is Host, so this is false
    // although the takeover has run.
    options.start_desktop_app = mode == StartMode::Replace;
    // Assembled before host_main, which takes the link as part of its options.
    options.desktop_link = state::host_assemble();
    return state::host_main(options);
  };
  return roles;
}

}  // namespace pellora::entry
