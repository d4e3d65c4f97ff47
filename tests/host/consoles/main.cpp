// The sessions tests' entry. Besides running the tests it serves one role of its own:
// "--hold-session ID": a host that links to the keeper (starting it when needed), spawns ID running
// bash, waits until it printed "m-42", prints "ready <shell pid>" and then waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "host/consoles/hosted_session.h"
#include "host/consoles/keeper_client.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/model/pty_session.h"
#include "relaunch_guard.h"

namespace {

int hold_session(const std::string& id) {
  using namespace pellora;
  sessions::KeeperClientConfig config;
  config.limits = sessions_test::test_limits();
  config.keeper_source = keeper_test::pellora_exe();
  sessions::keeper_client_config_set(config);
  auto core = host::host_core_new();
  auto client = sessions::keeper_link_get(*core);
  if (!client) {
    std::printf("no-keeper\n");
    return 1;
  }
  auto spawned = sessions::pty_client_spawn(client, id, sessions_test::bash_command(), 24, 80, "held");
  if (!spawned) {
    std::printf("no-spawn %s\n", spawned.error().c_str());
    return 1;
  }
  auto pid = spawned->pid;
  auto handles = sessions::pty_session_handles_from_pair(std::move(*spawned), client);
  if (!handles) return 1;
  sessions_test::OutputCollector output(std::move(handles->reader));
  (void)handles->writer->write("echo m-$((40+2))\n");
  if (!output.wait_for("m-42\r\n", std::chrono::seconds(60))) {
    std::printf("no-output\n");
    return 1;
  }
  std::printf("ready %u\n", pid.value_or(0));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hold-session") == 0) return hold_session(argv[2]);
  return pellora::test_support::run_tests_unless_relaunched(argc, argv);
}
