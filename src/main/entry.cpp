#include "main/entry.h"

#include <fmt/format.h>

#include "pellora/version.h"

namespace pellora::entry {

namespace {

bool is_version_command(const std::vector<std::string>& args) {
  // The global options may stand anywhere; what is left must be the one command word.
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (a != "--json" && a != "--yes") words.push_back(a);
  }
  return words.size() == 1 && (words[0] == "--version" || words[0] == "version");
}

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (is_version_command(args)) {
    fmt::print(out, "pellora {}\n", kVersion);
    std::fflush(out);
    return 0;
  }
  fmt::print(err, "pellora: this role is not built yet\n");
  std::fflush(err);
  return 1;
}

}  // namespace pellora::entry
