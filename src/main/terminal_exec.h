#pragma once
// `pellora --terminal-exec [--title=T] [--dir=D] [--] [PROGRAM [ARG...]]`: what desktop launchers
// run when this program is the default terminal. It starts the program (the login shell when none is
// given) on a console of its own, hands the console's master and the program's pidfd to the
// background host over the handoff socket, waits for the program to end, tells the host its exit
// code and ends with that code.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellora::entry {

struct TerminalExecArgs {
  std::optional<std::string> title;
  std::optional<std::string> dir;
  std::vector<std::string> program;  // empty: the login shell
};

// The options after "--terminal-exec" (the arguments start right after it); an unknown option is
// the error, named as given.
struct UnknownOption {
  std::string option;
};
std::variant<TerminalExecArgs, UnknownOption> terminal_exec_parse(const std::vector<std::string>& args);

// The console's title: the given one unless blank, else the program's last path component, else
// "Terminal".
std::string terminal_exec_title(const std::optional<std::string>& given, const std::string& program);

// The role; `args` are the arguments after "--terminal-exec". Its result is the exit code.
int terminal_exec_main(const std::vector<std::string>& args);

}  // namespace pellora::entry
