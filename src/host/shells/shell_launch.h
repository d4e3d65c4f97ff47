#pragma once
// The exact command a new session starts for a shell or a launcher: program and arguments, working
// folder, and the variables set on top of the host's environment, hooked so the shell writes its marks.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/shells/shell_detect.h"
#include "host/shells/shell_hooks.h"
#include "platform/pty.h"

namespace pellora::sessions {

// An environment as name/value pairs; when a name comes twice the later value counts.
using EnvList = std::vector<platform::PtyEnvEntry>;

struct ShellCommand {
  std::vector<std::string> argv;  // the program, then its arguments
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // set on top of the base environment
};

// This process's own environment (environ), in order.
EnvList environment_current();

// The value of `name` in `env` (its last occurrence), or nothing.
std::optional<std::string> environment_get(const EnvList& env, std::string_view name);

// The command's whole environment: `base` (each name once, the later value kept, first position
// kept) with the command's variables on top.
EnvList shell_command_environment(const ShellCommand& command, const EnvList& base);

// The command for `profile` started in `cwd` (none when empty), with the given hook files; `base` is
// the environment the session starts from (the host's own), read for PROMPT_COMMAND and ZDOTDIR.
ShellCommand shell_launch_command(const ShellProfile& profile, std::string_view cwd,
                                  const ShellHookFiles& hooks, const EnvList& base);
// The same with this process's hook files and environment.
ShellCommand shell_launch_command(const ShellProfile& profile, std::string_view cwd);

// The launcher additions for a shell of `kind` started as `executable`: PELLORA_LAUNCH, PS0 and
// PROMPT_COMMAND where absent, and the "-c" script that runs the command, writes the launched mark,
// drops PELLORA_LAUNCH and replaces itself with `executable` as the hooked interactive shell. Kinds
// without such a script keep their arguments.
void shell_launch_apply_launcher(std::string_view kind, std::string_view executable,
                                 std::string_view command, std::vector<std::string>& args,
                                 std::map<std::string, std::string>& env, const ShellHookFiles& hooks,
                                 const EnvList& base);

// `value` without this program's own PROMPT_COMMAND additions (nested copies too); nothing when
// nothing is left or the value is absent or empty.
std::optional<std::string> prompt_command_strip_own(const std::optional<std::string>& value);

// The PROMPT_COMMAND of `base`, stripped of our additions; nothing when absent or not valid UTF-8.
std::optional<std::string> prompt_command_inherited(const EnvList& base);

// "The shell {name} runs in is not available on this computer."
std::string shell_unavailable_message(std::string_view name);

// `text` as one single-quoted POSIX shell word.
std::string shell_single_quote(std::string_view text);

}  // namespace pellora::sessions
