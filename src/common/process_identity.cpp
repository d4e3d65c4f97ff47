/*
 * Builds the hello this process sends to the keeper from the headless flag, its pid, its
 * executable path and its own command line. The headless flag must be set beforehand, because
 * relaunch_args reads it.
 */
#include "common/process_identity.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/folders.h"
#include "common/paths.h"
#include "common/process_flags.h"

namespace pellora::state {

std::vector<std::string> headless_args() {
  if (headless_flag()) return {kArgHeadless};
  return {};
}

std::vector<std::string> process_arguments() {
  // Arguments here are separated by NUL bytes, so spaces and empty arguments survive. If the file
  // cannot be read, the result is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) args.emplace_back(all, start, end - start);
    first = false;
    start = end + 1;
  }
  return args;
}

std::vector<std::string> relaunch_args(const std::vector<std::string>& args) {
  // The headless switch follows the process flag, not args; of the arguments given, only the two
  // environment switches are carried over.
  std::vector<std::string> out = headless_args();
  auto has = [&](const char* arg) { return std::find(args.begin(), args.end(), arg) != args.end(); };
  if (has(kArgCleanEnvironment)) out.emplace_back(kArgCleanEnvironment);
  if (has(kArgKeepEnvironment)) out.emplace_back(kArgKeepEnvironment);
  return out;
}

wire::Control::Hello current_process_identity(wire::KeeperRole role) {
  wire::Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = role;
  hello.pid = static_cast<std::uint32_t>(::getpid());
  if (auto exe = current_exe_path()) hello.exe = path_text(*exe);
  hello.relaunch = relaunch_args(process_arguments());
  return hello;
}

}  // namespace pellora::state
