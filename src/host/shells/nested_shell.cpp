/*
 * Judges from a process's name and arguments whether a shell only shows a prompt or was started to
 * run something. nested_shell_kind sorts a name into a family, and nested_shell_is_prompt_only
 * hands the arguments, less the program, to that family's scanner. launched_shell_is_interactive
 * goes by the name directly and covers ssh but not pwsh. The scanners read from left to right and
 * have to skip an option's separate value, which would otherwise pass for a script or a host.
 */
#include "host/shells/nested_shell.h"

#include <array>

namespace pellora::sessions {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool is_posix_shell(std::string_view name) {
  return name == "bash" || name == "zsh" || name == "fish" || name == "dash" || name == "sh" ||
         name == "nu";
}

// The arguments (program dropped) of a POSIX-style shell: true when none of them names a command
// or a script to run.
bool posix_shell_args_interactive(std::span<const std::string> args) {
  // Compared whole and with case: -C takes a value, while -c is caught below as a command. Without
  // the skip, the path in "--rcfile path" would be taken for a script.
  static constexpr std::array<std::string_view, 10> kWithValue = {
      "-o", "+o", "-O", "+O", "--rcfile", "--init-file", "--config", "--env-config", "-C",
      "--init-command"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    bool takes_value = false;
    for (std::string_view v : kWithValue) takes_value = takes_value || arg == v;
    if (takes_value) {
      ++i;
      continue;
    }
    if (arg == "--command") return false;
    if (starts_with(arg, "--") || arg == "-" || starts_with(arg, "+")) continue;
    if (starts_with(arg, "-")) {
      // Short options can be bundled, so a c counts anywhere after the dash: -lc runs a command,
      // -li does not.
      if (arg.find('c', 1) != std::string_view::npos) return false;
      continue;
    }
    return false;
  }
  return true;
}

// ssh: interactive when exactly one destination is named and no remote command, and no option
// asks for a session without a terminal prompt.
bool ssh_args_interactive(std::span<const std::string> args) {
  static constexpr std::string_view kRefuse = "NTWfGVQ";
  static constexpr std::string_view kValued = "BbcDEeFIiJLlmOoPpQRSWw";
  std::size_t counted = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-") continue;
    if (!starts_with(arg, "-")) {
      ++counted;
      continue;
    }
    std::string_view letters = arg.substr(1);
    // Letters are read as a bundle until one takes a value; the rest of the argument is then that
    // value. In "-vp 22 host" the p comes last, so 22 is skipped and only host is counted. In
    // "-p22" the loop stops before the digits.
    for (std::size_t k = 0; k < letters.size(); ++k) {
      char c = letters[k];
      if (kRefuse.find(c) != std::string_view::npos) return false;
      if (kValued.find(c) != std::string_view::npos) {
        if (k + 1 == letters.size()) ++i;  // the value is the next argument
        break;
      }
    }
  }
  return counted == 1;
}

enum class PwshAction { Ignore, Value, NoExit, Runs };

struct PwshOption {
  std::string_view name;
  // The shortest abbreviation accepted for this name.
  std::size_t min;
  PwshAction action;
};

// The first matching row wins, and the minimum lengths keep shared prefixes apart: "c" is too
// short for configurationname and reaches command, while "config" has the 6 letters and takes a
// value.
constexpr std::array<PwshOption, 18> kPwshOptions = {{
    {"nologo", 3, PwshAction::Ignore},
    {"noprofileloadtime", 10, PwshAction::Ignore},
    {"noprofile", 3, PwshAction::Ignore},
    {"noexit", 3, PwshAction::NoExit},
    {"sta", 3, PwshAction::Ignore},
    {"mta", 3, PwshAction::Ignore},
    {"interactive", 1, PwshAction::Ignore},
    {"login", 1, PwshAction::Ignore},
    {"executionpolicy", 2, PwshAction::Value},
    {"ep", 2, PwshAction::Value},
    {"workingdirectory", 2, PwshAction::Value},
    {"wd", 2, PwshAction::Value},
    {"windowstyle", 1, PwshAction::Value},
    {"configurationname", 6, PwshAction::Value},
    {"encodedcommand", 1, PwshAction::Runs},
    {"ec", 2, PwshAction::Runs},
    {"command", 1, PwshAction::Runs},
    {"file", 1, PwshAction::Runs},
}};

// NoExit counts only when it comes before whatever ends the scan: "-NoExit -Command x" gives true,
// "-Command x -NoExit" gives false because Command returns at once.
bool pwsh_args_prompt_only(std::span<const std::string> args) {
  bool no_exit = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = ascii_lower(args[i]);
    std::string_view option = arg;
    if (option.size() > 1 && starts_with(option, "--")) {
      option.remove_prefix(2);
    } else if (starts_with(option, "-") || starts_with(option, "/")) {
      option.remove_prefix(1);
    } else {
      return no_exit;
    }
    // A value can be attached with a colon: "-ep:bypass" uses up no further argument, "-ep bypass"
    // skips one.
    const std::size_t colon = option.find(':');
    const bool has_value = colon != std::string_view::npos;
    if (has_value) option = option.substr(0, colon);
    const PwshOption* match = nullptr;
    for (const auto& row : kPwshOptions) {
      if (option.size() >= row.min && option.size() <= row.name.size() &&
          starts_with(row.name, option)) {
        match = &row;
        break;
      }
    }
    // An unknown option, a lone dash included, is not taken as a prompt.
    if (match == nullptr) return false;
    switch (match->action) {
      case PwshAction::Ignore:
        break;
      case PwshAction::Value:
        if (!has_value) ++i;
        break;
      case PwshAction::NoExit:
        no_exit = true;
        break;
      case PwshAction::Runs:
        return no_exit;
    }
  }
  return true;
}

}  // namespace

std::optional<NestedShellKind> nested_shell_kind(std::string_view name) {
  if (name == "pwsh") return NestedShellKind::PowerShell;
  if (is_posix_shell(name)) return NestedShellKind::Posix;
  return std::nullopt;
}

bool nested_shell_is_prompt_only(NestedShellKind kind, std::span<const std::string> argv) {
  // subspan(1) needs at least one element. An empty argv is passed on as no arguments, which both
  // scanners count as a prompt; launched_shell_is_interactive refuses it instead.
  std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);
  switch (kind) {
    case NestedShellKind::PowerShell:
      return pwsh_args_prompt_only(args);
    case NestedShellKind::Posix:
      return posix_shell_args_interactive(args);
  }
  return false;
}

bool launched_shell_is_interactive(std::string_view name, std::span<const std::string> argv) {
  if (argv.empty()) return false;
  std::span<const std::string> args = argv.subspan(1);
  if (is_posix_shell(name)) return posix_shell_args_interactive(args);
  if (name == "ssh") return ssh_args_interactive(args);
  return false;
}

}  // namespace pellora::sessions
