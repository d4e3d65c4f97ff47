#pragma once
// Who this process is, as it tells the terminal keeper in its hello, and the arguments with which
// the keeper may start it again.

#include <string>
#include <vector>

#include "wire/control.h"

namespace pellora::state {

// The switches of a clean-environment restart, compared as whole arguments.
inline constexpr const char* kArgEnvironmentCleaned = "--environment-cleaned";
inline constexpr const char* kArgKeepEnvironment = "--keep-environment";
inline constexpr const char* kArgCleanEnvironment = "--clean-environment";
// The switch of the background host.
inline constexpr const char* kArgHeadless = "--headless";

// ["--headless"] when the headless flag is set, else empty.
std::vector<std::string> headless_args();

// This process's arguments without the program path (/proc/self/cmdline).
std::vector<std::string> process_arguments();

// The relaunch arguments for these arguments (without the program path): headless_args(), then
// "--clean-environment" when present, then "--keep-environment" when present.
std::vector<std::string> relaunch_args(const std::vector<std::string>& args);

// The keeper hello of this process: protocol 5, the given role, this pid, this executable's path
// (empty when unknown) and relaunch_args(process_arguments()).
wire::Control::Hello current_process_identity(wire::KeeperRole role);

}  // namespace pellora::state
