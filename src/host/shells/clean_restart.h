#pragma once
// A host started from another program (a terminal, an editor) carries that program's environment.
// Before it does anything else it starts itself again, once, in the user's clean environment and
// leaves; a host started by the system's own launchers goes on as it is.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/shells/launch_origin.h"

namespace pellora::state {

// Why a start with these arguments (program path excluded) should restart: "--clean-environment
// asked for it", "it was started from {launcher}", or nothing (cleaned already, asked to keep the
// environment, or started by the system or by an unknown launcher). `origin` is asked only when the
// arguments do not decide.
std::optional<std::string> clean_restart_reason(
    const std::vector<std::string>& args, const std::function<sessions::LaunchOrigin()>& origin);

// The running executable (readlink /proc/self/exe); nothing when it cannot be read or was replaced
// or removed (" (deleted)").
std::optional<std::string> clean_restart_executable();

// True when a replacement process was started in the clean environment and this one must exit
// with 0. Every failure is logged under "clean-start" and gives false.
bool restart_in_clean_environment();

}  // namespace pellora::state
