// The program tests start instead of `pellora`: every role as `pellora` has it, with two knobs that
// the shipped program lacks.
// - PELLORA_TEST_GATE_SECRET: a background host takes its gate secret from it (instead of a random
//   one), so a test can play the gate on the app listener.
// - PELLORA_TEST_KEEPER_OUTGOING_CAP: the terminal keeper bounds each connection's outgoing queue at
//   that many bytes (instead of kOutgoingCapBytes), so a test can let the host fall further behind
//   than it lets its app.
// Both stay in the environment: the keeper this host starts runs this program too, and relaunches
// hosts with the same secret. Sessions never see them (every PELLORA_TEST_ name is one of the
// programs' own variables).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/folders.h"
#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/lifecycle/host_assembly.h"
#include "host/lifecycle/host_main.h"
#include "keeper/keeper_server.h"
#include "main/dispatch.h"
#include "main/start_mask.h"

namespace {

// A positive decimal number of bytes; none for anything else.
std::optional<std::size_t> byte_count(const char* raw) {
  if (raw == nullptr || *raw < '0' || *raw > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(raw, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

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
  if (auto cap = byte_count(std::getenv("PELLORA_TEST_KEEPER_OUTGOING_CAP"))) {
    roles.terminal_keeper = [cap = *cap] {
      keeper::keeper_main(cap);
      return 0;
    };
  }
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  const int code = entry::dispatch_role(args, roles);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
