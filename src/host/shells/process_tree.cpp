/*
 * Decides what runs under a session's shell: nothing, only idle nested shells, or a program.
 * Names, children and start times come from the ProcessTable passed in, while arguments and
 * executables are read from /proc during the call, so a process that has ended since the snapshot
 * fails nested_shell_check. Both walk and nested_shell_idle rest on that check. A threshold
 * separates children that were there earlier from newer ones; without it, all children count as
 * new and the search begins at the effective shell.
 */
#include "host/shells/process_tree.h"

#include <unordered_set>

#include "host/shells/nested_shell.h"
#include "common/utf8_lossy.h"
#include "keeper/host_files.h"

namespace pellora::sessions {

namespace {

constexpr int kShellStateDepth = 8;
constexpr int kIdleShellDepth = 4;
constexpr int kProgramLevels = 32;

int rank(ShellTreeState state) {
  switch (state) {
    case ShellTreeState::Program:
      return 2;
    case ShellTreeState::NestedShell:
      return 1;
    case ShellTreeState::None:
      return 0;
  }
  return 0;
}

// On equal rank the first argument is kept.
ShellTreeState higher(ShellTreeState a, ShellTreeState b) { return rank(b) > rank(a) ? b : a; }

// This program's own processes (and a window owner, which Linux cannot tell) never count.
bool process_is_ignorable(const ProcessTable& table, pid_t pid) {
  auto name = table.name(pid);
  return name && *name == kSelfProcessName;
}

// The comparison is strict, so a child started exactly at the threshold is new. So is one whose
// start time is unknown.
bool started_before(const ProcessTable& table, pid_t pid, const std::optional<SystemTime>& threshold) {
  if (!threshold) return false;
  auto start = table.start_time(pid);
  return start && *start < *threshold;
}

// The shell and everything below it must be prompt-only shells. With a depth of 4, a chain of four
// nested shells can be idle; a fifth makes the answer false, and walk then reports Program.
bool nested_shell_idle(const ProcessTable& table, pid_t pid, pid_t parent, int depth) {
  if (depth <= 0) return false;
  if (!nested_shell_check(table, pid, parent)) return false;
  for (pid_t child : table.children(pid)) {
    if (!nested_shell_idle(table, child, pid, depth - 1)) return false;
  }
  return true;
}

ShellTreeState walk(const ProcessTable& table, pid_t pid, const std::optional<SystemTime>& threshold,
                    int depth) {
  ShellTreeState result = ShellTreeState::None;
  for (pid_t child : table.children(pid)) {
    ShellTreeState state;
    if (started_before(table, child, threshold)) {
      // An older child has no weight of its own. Only if it is a prompt-only shell is it entered,
      // so that something newer started inside it is still found.
      if (depth <= 0 || table.is_console_host(child)) {
        state = ShellTreeState::None;
      } else if (nested_shell_check(table, child, pid)) {
        state = walk(table, child, threshold, depth - 1);
      } else {
        state = ShellTreeState::None;
      }
    } else {
      state = nested_shell_idle(table, child, pid, kIdleShellDepth) ? ShellTreeState::NestedShell
                                                                    : ShellTreeState::Program;
    }
    result = higher(result, state);
    // Nothing ranks above Program, so the remaining children cannot change the result and their
    // /proc reads are saved.
    if (result == ShellTreeState::Program) break;
  }
  return result;
}

}  // namespace

bool process_is_forked_subshell(pid_t child, pid_t parent) {
  auto child_argv = process_argv(child);
  auto parent_argv = process_argv(parent);
  // A shell that forks without exec keeps its parent's arguments and executable, as for a ( ... )
  // group. Such a copy is doing the parent's work and is not a shell opened by the user.
  if (!child_argv || !parent_argv || *child_argv != *parent_argv) return false;
  auto child_exe = process_exe(child);
  auto parent_exe = process_exe(parent);
  if (child_exe && parent_exe) return *child_exe == *parent_exe;
  // With either executable unreadable, the equal arguments decide alone.
  return true;
}

// The name from the table is tested first, so /proc is read only for known shells.
bool nested_shell_check(const ProcessTable& table, pid_t pid, pid_t parent) {
  auto name = table.name(pid);
  if (!name) return false;
  auto kind = nested_shell_kind(*name);
  if (!kind) return false;
  auto argv = process_argv(pid);
  if (!argv) return false;
  if (!nested_shell_is_prompt_only(*kind, *argv)) return false;
  return !process_is_forked_subshell(pid, parent);
}

// Steps down at most one level, when the only child has the shell's own name; otherwise that inner
// shell would itself be judged as a child.
pid_t process_tree_effective_shell(const ProcessTable& table, pid_t pid) {
  auto children = table.children(pid);
  if (children.size() != 1) return pid;
  auto name = table.name(pid);
  auto child_name = table.name(children[0]);
  if (name && child_name && *name == *child_name) return children[0];
  return pid;
}

ShellTreeState process_tree_shell_state(const ProcessTable& table, pid_t shell,
                                        std::optional<SystemTime> threshold) {
  pid_t start = threshold ? shell : process_tree_effective_shell(table, shell);
  return walk(table, start, threshold, kShellStateDepth);
}

bool process_tree_has_running_program(const ProcessTable& table, pid_t shell,
                                      std::optional<SystemTime> threshold) {
  pid_t start = threshold ? shell : process_tree_effective_shell(table, shell);
  // The state alone does not settle it, because walk also counts this program's own processes. The
  // loop below then looks for a direct child that is new and not one of those.
  if (process_tree_shell_state(table, shell, threshold) != ShellTreeState::Program) return false;
  for (pid_t child : table.children(start)) {
    if (started_before(table, child, threshold)) continue;
    if (table.is_console_host(child) || process_is_ignorable(table, child)) continue;
    return true;
  }
  return false;
}

std::vector<std::string> process_tree_running_programs(const ProcessTable& table, pid_t shell) {
  const pid_t start = process_tree_effective_shell(table, shell);
  // Marking both starting pids and each child on first sight keeps a loop in the parent links from
  // being walked twice.
  std::unordered_set<pid_t> seen{shell, start};
  std::vector<pid_t> frontier{start};
  std::vector<std::string> names;
  for (int level = 0; level < kProgramLevels && !frontier.empty(); ++level) {
    std::vector<pid_t> next;
    for (pid_t pid : frontier) {
      for (pid_t child : table.children(pid)) {
        if (!seen.insert(child).second) continue;
        // A skipped process is not put in the next level either, so its descendants are not
        // reached through it.
        if (table.is_console_host(child) || process_is_ignorable(table, child)) continue;
        auto name = table.name(child);
        if (name) keeper::exe_names_add_unique(names, stream::utf8_decode_lossy(*name));
        next.push_back(child);
      }
    }
    frontier = std::move(next);
  }
  return names;
}

// Returns the first child, in table order, that is an interactive shell or remote login; other
// programs are passed over. The second test is there for ssh, which nested_shell_check does not
// know.
std::optional<pid_t> process_tree_any_child(const ProcessTable& table, pid_t pid) {
  for (pid_t child : table.children(pid)) {
    if (table.is_console_host(child)) continue;
    if (nested_shell_check(table, child, pid)) return child;
    auto name = table.name(child);
    if (!name) continue;
    auto argv = process_argv(child);
    if (!argv || !launched_shell_is_interactive(*name, *argv)) continue;
    if (process_is_forked_subshell(child, pid)) continue;
    return child;
  }
  return std::nullopt;
}

}  // namespace pellora::sessions
