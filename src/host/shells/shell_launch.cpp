/*
 * Turns a shell profile into an argument vector, a working folder and environment variables, so
 * that the started shell loads its hooks and, for a launcher, runs one command first.
 * shell_launch_command chooses options by the profile's kind; shell_launch_apply_launcher then
 * replaces or extends those arguments, so it has to run after them and before the command is put
 * together. The variables are only additions, which shell_command_environment lays over a base
 * environment. An inherited PROMPT_COMMAND loses the marks at its front before it is wrapped
 * again.
 */
#include "wire/utf8.h"
#include "host/shells/shell_launch.h"

#include <fmt/format.h>

#include <unordered_map>

#include "keeper/host_files.h"

extern char** environ;

namespace pellora::sessions {

namespace {

// The mark carries the session's token, kept in a shell variable and taken out of the environment
// before the command runs, so that the command's own output cannot forge it.
constexpr std::string_view kLaunchedPrintf = R"(printf '\033]6973;launched;%d;%s\007')";


// PROMPT_COMMAND for a hooked bash: the marks, the user's inherited commands, the folder report.
std::string prompt_command_value(const EnvList& base) {
  std::string value(kPromptMarksPrintf);
  value += ';';
  // With nothing inherited, no separator is added either: an empty command between two semicolons
  // is a syntax error in bash.
  if (auto inherited = prompt_command_inherited(base)) {
    value += *inherited;
    value += ';';
  }
  value += kFolderReportPrintf;
  return value;
}

// A path inside fish's single quotes.
std::string fish_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Unlike POSIX shells, fish honours a backslash before a quote or another backslash inside
    // single quotes, so "it's" becomes 'it\'s'. shell_single_quote would not do here, as it leaves
    // backslashes alone.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Text inside fish's double quotes.
std::string fish_double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string fish_source_command(const std::filesystem::path& file) {
  return "source " + fish_single_quoted(file.string());
}

}  // namespace

EnvList environment_current() {
  EnvList env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Only the first "=" splits, so "A=b=c" is A with the value "b=c". Entries with no "=" or with
    // an empty name are dropped.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
  }
  return env;
}

std::optional<std::string> environment_get(const EnvList& env, std::string_view name) {
  // Searched from the back so that the last of several equal names wins, the same choice
  // shell_command_environment makes.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

EnvList shell_command_environment(const ShellCommand& command, const EnvList& base) {
  EnvList out;
  std::unordered_map<std::string, std::size_t> index;
  auto put = [&](const std::string& name, const std::string& value) {
    // The map remembers where a name first landed in `out`, so a later value replaces it in place.
    // Base A=1, B=2 with A=3 from the command gives A=3, B=2, with one entry per name.
    auto [it, inserted] = index.try_emplace(name, out.size());
    if (inserted) {
      out.push_back({name, value});
    } else {
      out[it->second].value = value;
    }
  };
  for (const auto& entry : base) put(entry.name, entry.value);
  for (const auto& [name, value] : command.env) put(name, value);
  return out;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A POSIX single-quoted string cannot contain a quote, so it is closed, an escaped quote
      // follows, and it is opened again: "it's" becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

ShellCommand shell_launch_command(const ShellProfile& profile, std::string_view cwd,
                                  const ShellHookFiles& hooks, const EnvList& base) {
  std::vector<std::string> args = profile.args;
  std::map<std::string, std::string> env;
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["TERM_PROGRAM"] = "Pellora";
  if (hooks.pwsh_script) env["PELLORA_SHELL_HOOK"] = hooks.pwsh_script->string();

  const std::string& kind = profile.kind();
  if (kind == "bash") {
    // Both values also go through the environment, so bash writes its marks even when the bashrc
    // hook could not be written.
    env["PS0"] = std::string(kCommandStartPs0);
    env["PROMPT_COMMAND"] = prompt_command_value(base);
    if (hooks.bashrc) {
      // Has to come before -i: bash accepts its long options only ahead of the single-letter ones.
      args.push_back("--rcfile");
      args.push_back(hooks.bashrc->string());
    }
    args.push_back("-i");
  } else if (kind == "zsh") {
    if (auto dir = hooks.zsh_dir()) {
      env["ZDOTDIR"] = dir->string();
      // When the user has no ZDOTDIR this stays unset, which tells the .zshenv hook to unset the
      // variable instead of restoring it.
      if (auto user = environment_get(base, "ZDOTDIR")) env["PELLORA_USER_ZDOTDIR"] = *user;
    }
    args.push_back("-i");
  } else if (kind == "fish") {
    if (hooks.fish_script) {
      args.push_back("--init-command");
      args.push_back(fish_source_command(*hooks.fish_script));
    }
  } else if (kind == "pwsh") {
    args.push_back("-NoExit");
    args.push_back("-Command");
    // Must stay the last argument: -Command takes the rest of the command line as script, and the
    // launcher code appends to args.back().
    args.push_back(build_pwsh_hook_script());
  }

  if (profile.launcher) {
    shell_launch_apply_launcher(kind, profile.executable, profile.launcher->command, args, env, hooks,
                                base);
  }

  ShellCommand command;
  command.argv.push_back(profile.executable);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  std::string folder = keeper::path_strip_verbatim_prefix(cwd);
  if (!folder.empty()) command.cwd = std::move(folder);
  command.env = std::move(env);
  return command;
}

ShellCommand shell_launch_command(const ShellProfile& profile, std::string_view cwd) {
  return shell_launch_command(profile, cwd, shell_hook_files(), environment_current());
}

void shell_launch_apply_launcher(std::string_view kind, std::string_view executable,
                                 std::string_view command, std::vector<std::string>& args,
                                 std::map<std::string, std::string>& env, const ShellHookFiles& hooks,
                                 const EnvList& base) {
  // The command travels in a variable, not in the script text, so it needs no quoting for any of
  // the shells.
  env["PELLORA_LAUNCH"] = std::string(command);
  // For bash both variables are already set and stay. For other kinds they are added here, so a
  // bash started further down inherits the marks.
  env.try_emplace("PS0", std::string(kCommandStartPs0));
  if (!env.contains("PROMPT_COMMAND")) env["PROMPT_COMMAND"] = prompt_command_value(base);

  // The script runs the command, writes the launched mark with its exit status and becomes the
  // hooked interactive shell: the profile's own program, whatever PATH the command left, and without
  // the command in its environment.
  const std::string program = shell_single_quote(executable);
  // Stays empty for kinds not handled as POSIX shells here, which sends control on to the fish and
  // pwsh branches.
  std::optional<std::string> shell;
  if (kind == "bash") {
    shell = "exec " + program;
    if (hooks.bashrc) *shell += " --rcfile " + shell_single_quote(hooks.bashrc->string());
    *shell += " -i";
  } else if (kind == "zsh") {
    shell = "exec " + program + " -i";
    if (auto dir = hooks.zsh_dir()) {
      // Needed a second time: the outer "zsh -c" has already read the .zshenv hook, which, not
      // being interactive, left the user's ZDOTDIR in force. Without this export the new zsh would
      // miss the hook files.
      shell = "export ZDOTDIR=" + shell_single_quote(dir->string()) + "; " + *shell;
    }
  } else if (kind == "sh" || kind == "dash") {
    shell = "exec " + program + " -i";
  }
  if (shell) {
    // Replaces the profile's own arguments. The eval runs in this same shell, so a folder change
    // or an exported variable from the command carries over into the interactive shell. "$?" must
    // follow the eval directly, before another command overwrites it.
    args = {"-c", fmt::format(
                      R"(__pellora_token=$PELLORA_LAUNCH_TOKEN; unset PELLORA_LAUNCH_TOKEN; )"
                      R"(eval "$PELLORA_LAUNCH"; {} $? "$__pellora_token"; )"
                      R"(unset PELLORA_LAUNCH __pellora_token; {})",
                      kLaunchedPrintf, *shell)};
  } else if (kind == "fish") {
    // `true` before the eval: fish's `set` keeps the status it finds, and `set -e` of an absent
    // variable leaves 4.
    std::string exec_fish = "exec " + fish_single_quoted(executable);
    if (hooks.fish_script) {
      // Quoted twice, since the path sits in a command that is itself an argument. A quote in the
      // path becomes \' for the inner command, and the outer quoting doubles that backslash.
      exec_fish += " --init-command " + fish_double_quoted(fish_source_command(*hooks.fish_script));
    }
    args = {"-c", fmt::format("set -l __pellora_token $PELLORA_LAUNCH_TOKEN; set -e PELLORA_LAUNCH_TOKEN; true; "
                              "eval $PELLORA_LAUNCH; {} $status \"$__pellora_token\"; "
                              "set -e PELLORA_LAUNCH; set -e __pellora_token; {}",
                              kLaunchedPrintf, exec_fish)};
  } else if (kind == "pwsh" && !args.empty()) {
    // Appended to the hook script, so the prompt function is in place before the command runs. The
    // finally block writes the mark even when the command throws, and the code is 0 if no integer
    // exit code was set.
    args.back() +=
        R"(; $__plToken = $env:PELLORA_LAUNCH_TOKEN; Remove-Item Env:PELLORA_LAUNCH_TOKEN -ErrorAction SilentlyContinue; try { Invoke-Expression $env:PELLORA_LAUNCH } finally { $__plCode = if ($global:LASTEXITCODE -is [int]) { $global:LASTEXITCODE } else { 0 }; [Console]::Write([string][char]27 + ']6973;launched;' + $__plCode + ';' + $__plToken + [char]7) })";
  }
}

std::optional<std::string> prompt_command_strip_own(const std::optional<std::string>& value) {
  static constexpr std::string_view kReports[] = {
      R"r(printf "\033]9;9;%s\007" "$(cygpath -w "$PWD" -C ANSI)")r",
      R"r(printf "\033]9;9;%s\007" "$(wslpath -w "$PWD")")r",
      R"r(printf "\033]9;9;%s\007" "$( (wslpath -w "$PWD" || cygpath -w "$PWD" -C ANSI) 2>/dev/null)")r",
      kFolderReportPrintf,
      kFolderReportPlainPrintf,
  };
  if (!value || value->empty()) return std::nullopt;
  std::string current = *value;
  // Each turn takes one copy of the marks off the front, plus a report directly behind it, so the
  // loop always ends. With M for the marks and R for a report, "M;R;foo" leaves "foo", "M;R"
  // leaves nothing, and a value that does not start with M comes back unchanged.
  while (current.size() >= kPromptMarksPrintf.size() && current.starts_with(kPromptMarksPrintf)) {
    std::string_view rest = std::string_view(current).substr(kPromptMarksPrintf.size());
    if (rest.starts_with(';')) rest.remove_prefix(1);
    for (auto report : kReports) {
      if (rest == report) {
        rest = {};
        break;
      }
      // The semicolon must follow at once, so a longer command that merely begins like a report is
      // kept whole.
      if (rest.starts_with(report) && rest.size() > report.size() && rest[report.size()] == ';') {
        rest.remove_prefix(report.size() + 1);
        break;
      }
    }
    current = std::string(rest);
  }
  if (current.empty()) return std::nullopt;
  return current;
}

std::optional<std::string> prompt_command_inherited(const EnvList& base) {
  auto value = environment_get(base, "PROMPT_COMMAND");
  // A value that is not valid UTF-8 counts as absent, and the new PROMPT_COMMAND then holds just
  // the marks and the report.
  if (!value || !wire::utf8_valid(*value)) return std::nullopt;
  return prompt_command_strip_own(value);
}

std::string shell_unavailable_message(std::string_view name) {
  return fmt::format("The shell {} runs in is not available on this computer.", name);
}

}  // namespace pellora::sessions
