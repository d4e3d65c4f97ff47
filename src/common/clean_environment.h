#pragma once
// The environment a fresh logon of the user gets, with the programs' own PELLORA_ variables carried
// over from the caller, and the detached start that every host, keeper and desktop start shares.
//
// The user's default variables come from the systemd user manager (its Environment property, over
// the user bus, within 2 s). Without one, a fallback is built from the passwd entry, the system's
// default PATH and locale, and the desktop-session variables the caller has.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace pellora::state {

struct EnvEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};
using EnvBlock = std::vector<EnvEntry>;

// A program to start: its arguments (argv[0] is the program), its environment (this process's own
// when none) and its working folder (the current one when none).
struct ProcessCommand {
  std::vector<std::string> argv;
  std::optional<EnvBlock> env;
  std::optional<std::string> cwd;
};

// True for the programs' own variables: every one that `pellora`, `gantrel` or `lumbrel` reads
// (PELLORA_DATA_DIR, PELLORA_GATE_SECRET, PELLORA_LATENCY_TRACE and the rest), the two live-host
// ones that clean environments carry, and any name that begins with "PELLORA_TEST_" (the knobs of
// the test-only builds). Compared exactly: Linux variable names keep their case. Host sessions and
// the gate's remote shells get none of them.
bool is_own_env_var(std::string_view name);

// "NAME=value" texts as entries, split at the first "="; an entry without "=" or with an empty name
// is skipped.
EnvBlock env_block_parse(std::span<const std::string> entries);
// This process's environment.
EnvBlock current_environment();
// The entries as "NAME=value" texts.
std::vector<std::string> env_block_strings(const EnvBlock& block);
// The value of the first entry named `name`.
std::optional<std::string> env_block_get(const EnvBlock& block, std::string_view name);

// The user bus: DBUS_SESSION_BUS_ADDRESS from `env` when set (and not an "autolaunch:" address),
// else the "bus" socket in its XDG_RUNTIME_DIR when that exists. Never starts a bus.
std::optional<std::string> user_bus_address(const EnvBlock& env);

// The systemd user manager's Environment property, read over the bus at `address` within
// `timeout`, parsed into entries.
Expected<EnvBlock> systemd_user_environment(const std::string& address,
                                            std::chrono::milliseconds timeout);

// The PATH of a user without a systemd user manager.
inline constexpr const char* kFallbackPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

// The variables of a desktop session that the fallback carries over from the caller.
std::span<const std::string_view> session_variable_names();

// The fallback: HOME, SHELL, USER, LOGNAME from the passwd entry of `uid` (an error when there is
// none), PATH, LANG from the locale file (else the caller's), and the session variables that
// `current` has.
Expected<EnvBlock> fallback_environment(const EnvBlock& current, uid_t uid,
                                        const std::string& locale_file = "/etc/default/locale");

// The user's default environment for a caller with the environment `current`: the systemd user
// manager's, else the fallback.
Expected<EnvBlock> user_default_environment(const EnvBlock& current);

// The default entries without those the caller's own variables replace, then the caller's own
// variables in the caller's order.
EnvBlock environment_with_own_variables(const EnvBlock& defaults, const EnvBlock& current);

// Gives the command the user's clean environment plus this process's own variables.
Status<> command_use_default_environment(ProcessCommand& command);

// Starts the command detached (a session of its own, standard streams on /dev/null, reaped by this
// process). The description names it in the log ("the host", "the terminal keeper", ...).
Expected<pid_t> spawn_detached(const ProcessCommand& command, std::string_view description);

}  // namespace pellora::state
