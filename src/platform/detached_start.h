#pragma once
// Starting a program that lives on by itself: in a new session of its own, with standard input
// and output on /dev/null, no descriptors of ours but those three, default signal handling, and
// reaped by us when it ends so that it never stays behind as a zombie.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/expected.h"

namespace pellora::platform {

// Starts argv[0] with `argv`. A program name without "/" is looked up on the PATH of the
// environment it gets. `env` ("NAME=value" entries) defaults to this process's environment; `cwd`
// defaults to the current folder. Returns the child's pid, or an error when it could not be
// started (the program missing or not executable, the folder missing).
Expected<pid_t> spawn_detached(const std::vector<std::string>& argv,
                               const std::optional<std::vector<std::string>>& env = std::nullopt,
                               const std::optional<std::string>& cwd = std::nullopt);

}  // namespace pellora::platform
