// A program that reports its own path the way the host's launches read it: once at start, as main
// does, then again after each line read on standard input; with each report, where /proc/self/exe
// points at that moment.

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "common/folders.h"

namespace {

void report() {
  const auto exe = pellora::state::current_exe_path();
  std::error_code ec;
  const auto now = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::cout << (exe ? exe->string() : "<none>") << '\t' << (ec ? "<none>" : now.string())
            << std::endl;
}

}  // namespace

int main() {
  report();
  std::string line;
  while (std::getline(std::cin, line)) report();
  return 0;
}
