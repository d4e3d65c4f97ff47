// Prints the hooked launch command of one shell, NUL-separated: "argv" entries, an empty entry, then
// the command's variables as NAME=VALUE. Used by bench/prompt_overhead.sh.
//   shell_launch_print <shell-id> <hooks-folder>

#include <cstdio>
#include <string>

#include "host/shells/shell_detect.h"
#include "host/shells/shell_launch.h"

int main(int argc, char** argv) {
  using namespace pellora::sessions;
  if (argc != 3) {
    std::fprintf(stderr, "usage: shell_launch_print <shell-id> <hooks-folder>\n");
    return 2;
  }
  const std::string id = argv[1];
  for (const auto& shell : shells_detect()) {
    if (shell.id != id) continue;
    auto command = shell_launch_command(shell, "", shell_hook_files_write(argv[2]), environment_current());
    for (const auto& arg : command.argv) std::fwrite(arg.c_str(), 1, arg.size() + 1, stdout);
    std::fputc('\0', stdout);
    for (const auto& [name, value] : command.env) {
      std::string entry = name + "=" + value;
      std::fwrite(entry.c_str(), 1, entry.size() + 1, stdout);
    }
    return 0;
  }
  std::fprintf(stderr, "no shell %s here\n", id.c_str());
  return 1;
}
