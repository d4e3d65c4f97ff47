#pragma once
// What runs under a session's shell, answered from one process-table snapshot: whether a program
// runs, which programs those are, and whether the user opened another interactive shell.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/shells/process_table.h"

namespace pellora::sessions {

// The answer of a walk; Program outranks NestedShell, which outranks None.
enum class ShellTreeState : int {
  None = 0,         // nothing counts
  Program = 1,      // a program is running
  NestedShell = 2,  // only interactive shells are open below the shell
};

// The name of this program's own processes: they and everything below them never count.
inline constexpr std::string_view kSelfProcessName = "pellora";

// The pid of the shell that really serves the session: the only child of `pid` when it has exactly
// one and that child has the same name (a shell that started itself again), else `pid`.
pid_t process_tree_effective_shell(const ProcessTable& table, pid_t pid);

// The state below the shell. Without a threshold the walk starts at the effective shell; with one,
// at `shell` itself, and children started before the threshold only count through the interactive
// shells among them.
ShellTreeState process_tree_shell_state(const ProcessTable& table, pid_t shell,
                                        std::optional<SystemTime> threshold);

// True when a program runs below the shell and at least one direct child of the shell is neither
// older than the threshold, a console host, nor one of this program's own processes.
bool process_tree_has_running_program(const ProcessTable& table, pid_t shell,
                                      std::optional<SystemTime> threshold);

// The names of the programs below the shell, breadth first, each once.
std::vector<std::string> process_tree_running_programs(const ProcessTable& table, pid_t shell);

// The first child of `pid` that is an interactive shell (a nested shell that only shows a prompt,
// or a shell or ssh opened interactively); nothing when there is none.
std::optional<pid_t> process_tree_any_child(const ProcessTable& table, pid_t pid);

// True when `child` is a copy of `parent` made by fork alone (a subshell such as "$(...)" or
// "( ... )"): the same executable and the same argument vector. Such a child is never a nested or
// launched shell.
bool process_is_forked_subshell(pid_t child, pid_t parent);

// A nested shell that only shows a prompt (and is no forked subshell of `parent`).
bool nested_shell_check(const ProcessTable& table, pid_t pid, pid_t parent);

}  // namespace pellora::sessions
