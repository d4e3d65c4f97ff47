// What a session's shell inherits from the host: its variables, but none of the program's own (the
// live-host secret above all) and not the host's folders or last command. Checked on the environment
// the real shell was started with, through a real keeper and through a console the host opens itself.

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fixture.h"
#include "host/sessions/sessions_create.h"
#include "scoped_env.h"

namespace pellora::sessions_test {
namespace {

// The environment a process was started with, from /proc/<pid>/environ.
std::map<std::string, std::string> start_environment(std::uint32_t pid) {
  std::map<std::string, std::string> env;
  const std::string text = keeper_test::read_file(fmt::format("/proc/{}/environ", pid));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

class SessionEnvironment : public SessionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionEnvironment, ShellLacksTheProgramsOwnVariablesAndTheHostsFolders) {
  const bool through_keeper = GetParam();
  if (!through_keeper) core_->shutting_down = true;  // no keeper: the host opens the console

  // The programs' own variables: the host's secret and folders, and what the gate, the overlay node
  // and the test-only builds read.
  const std::vector<std::pair<std::string, std::optional<std::string>>> own = {
      {"PELLORA_LIVE_HOST_SECRET", "s3cret-of-the-host"},
      {"PELLORA_LIVE_HOST_ID", "host-1"},
      {"PELLORA_DATA_DIR", "/host/data"},
      {"PELLORA_DNS_SERVERS", "127.0.0.1"},
      {"PELLORA_LATENCY_TRACE", "/dev/null"},
      {"PELLORA_GATE_SECRET", "gate-s3cret"},
      {"PELLORA_RELAY_TOKEN", "relay-t0ken"},
      {"PELLORA_TEST_GATE_SECRET", "test-s3cret"},
      {"PELLORA_TEST_KEEPER_OUTGOING_CAP", "1048576"}};
  test_support::ScopedEnv own_env(own);
  test_support::ScopedEnv host_env({{"PWD", "/host/stale/pwd"},
                      {"OLDPWD", "/host/stale/oldpwd"},
                      {"_", "/host/last/command"},
                      {"PELLORA_ENV_PROBE", "kept"}});
  ASSERT_STREQ(std::getenv("PELLORA_LIVE_HOST_SECRET"), "s3cret-of-the-host");

  auto created = sessions::sessions_create(*core_, session_record("env"), bash_command(), 80, 24, "{}");
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(created->hosted, through_keeper);
  ASSERT_TRUE(created->pid);
  OutputCollector out(std::move(created->reader));
  // The shell answers only once it runs: its environment is then the one it was started with.
  {
    std::lock_guard lock(core_->desktop_state_lock);
    sessions::session_write_input(core_->desktop_state.sessions.at("env").writer, "env",
                                  "echo up-$((40+2))\n");
  }
  ASSERT_TRUE(out.wait_for("up-42\r\n", 10s)) << out.text();

  const auto env = start_environment(*created->pid);
  ASSERT_FALSE(env.empty()) << "no environment for pid " << *created->pid;
  EXPECT_EQ(env.count("PELLORA_ENV_PROBE") ? env.at("PELLORA_ENV_PROBE") : "", "kept");
  EXPECT_EQ(env.count("PS1") ? env.at("PS1") : "", "$ ");  // the command's own variables
  for (const auto& [name, value] : own) {
    EXPECT_EQ(env.count(name), 0u) << name << "=" << (env.count(name) ? env.at(name) : "");
  }
  for (const auto& [name, stale] : {std::pair<const char*, const char*>{"PWD", "/host/stale/pwd"},
                                    {"OLDPWD", "/host/stale/oldpwd"},
                                    {"_", "/host/last/command"}}) {
    EXPECT_NE(env.count(name) ? env.at(name) : "", stale) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(KeeperAndLocal, SessionEnvironment, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Keeper" : "Local"; });

}  // namespace
}  // namespace pellora::sessions_test
