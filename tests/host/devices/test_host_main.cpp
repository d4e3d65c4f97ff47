// The program tests start instead of `pellora`: every role as `pellora` has it, except that a
// background host takes its gate secret from PELLORA_TEST_GATE_SECRET when that is set (instead of a
// random one), so a test can play the gate on the app listener. The variable stays in the
// environment: the keeper this host starts relaunches hosts with the same secret.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/folders.h"
#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/lifecycle/host_assembly.h"
#include "host/lifecycle/host_main.h"
#include "main/dispatch.h"
#include "main/start_mask.h"

int main(int argc, char** argv) {
  using namespace pellora;
  entry::restore_start_signal_mask();
  (void)state::current_exe_path();
  entry::RoleEntries roles = entry::default_role_entries();
  if (const char* secret = std::getenv("PELLORA_TEST_GATE_SECRET"); secret != nullptr && *secret != '\0') {
    roles.run_background_host = [secret = std::string(secret)](entry::StartMode mode) {
      state::HostMainOptions options;
      options.args = entry::process_args();
      options.start_desktop_app = mode == entry::StartMode::Replace;
      options.desktop_link = state::host_assemble();
      // The secret is in place before the listener admits anyone.
      auto& slots = state::host_slots();
      slots.gate_start_blocking = [start = slots.gate_start_blocking,
                                   secret](const std::shared_ptr<host::HostCore>& core) {
        core->gate_secret = secret;
        if (start) start(core);
      };
      return state::host_main(options);
    };
  }
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  const int code = entry::dispatch_role(args, roles);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
