#pragma once
// Is a process under a session's shell an interactive shell (one that only shows a prompt), or a
// shell started to run something? Both tests look at the process's name and its argument vector as
// the system keeps it (never re-split from text, which would break paths with spaces).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::sessions {

// The kinds of shell that may be opened inside a session.
enum class NestedShellKind {
  PowerShell,  // pwsh
  Posix,       // bash, zsh, fish, dash, sh, nu
};

// The kind of a process by its name; none for any other program.
std::optional<NestedShellKind> nested_shell_kind(std::string_view name);

// True when the shell was started only to show a prompt. `argv` includes the program.
bool nested_shell_is_prompt_only(NestedShellKind kind, std::span<const std::string> argv);

// True when a shell or remote login (bash, zsh, fish, dash, sh, nu, ssh) started with `argv` (the
// program included) opens an interactive prompt rather than running a command. Any other name, or
// an empty argument vector, gives false.
bool launched_shell_is_interactive(std::string_view name, std::span<const std::string> argv);

}  // namespace pellora::sessions
