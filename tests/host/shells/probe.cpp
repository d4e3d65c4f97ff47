// A stand-in host for the tests. Modes:
//   probe restart <out> [args...]  restarts itself in the clean environment when it should (then
//                                  exits 0); otherwise writes what it was given to <out> and exits 3.
//                                  The first start's pid goes to <out>.pid.
//   probe clean-env <out>          writes the clean environment it would give a command to <out>
//                                  (exit 0), or the error (exit 4).
// Files are written under a temporary name and renamed, so a reader never sees half of one.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/clean_environment.h"
#include "host/shells/clean_restart.h"

extern char** environ;

namespace {

void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string dump_self(int argc, char** argv) {
  std::string text = "pid:" + std::to_string(::getpid()) + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg:") + argv[i] + "\n";
  std::error_code ec;
  text += "cwd:" + std::filesystem::current_path(ec).string() + "\n";
  for (char** e = environ; *e != nullptr; ++e) text += std::string("env:") + *e + "\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string out = argv[2];
  if (mode == "restart") {
    // The first start's pid; a restarted probe finds the file there already.
    int fd = ::open((out + ".pid").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid());
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
    }
    if (pellora::state::restart_in_clean_environment()) return 0;
    write_file(out, dump_self(argc, argv));
    return 3;
  }
  if (mode == "clean-env") {
    pellora::state::ProcessCommand command;
    command.argv = {"/bin/true"};
    auto status = pellora::state::command_use_default_environment(command);
    if (!status) {
      write_file(out, "error:" + status.error() + "\n");
      return 4;
    }
    std::string text;
    for (const auto& entry : *command.env) text += "env:" + entry.name + "=" + entry.value + "\n";
    write_file(out, text);
    return 0;
  }
  return 2;
}
