#pragma once
// Remote shells of paired devices: the user's login shell or one command through /bin/sh, with
// plain pipes or on a PTY. The process side only: the session thread reaches it through fds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gantrel/login_processes.h"
#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace pellora::gantrel {

// What the session thread holds of a started process.
struct ShellRun {
  platform::UniqueFd io;   // the device's stdin goes in, the process's output comes out
  platform::UniqueFd err;  // standard error of a piped process; invalid on a PTY
  // A PTY's size change; empty for a piped process.
  std::function<void(std::uint16_t cols, std::uint16_t rows)> resize;
  // The process started, leader of a session of its own.
  ShellLeader leader;
  // Called when the device closed the channel: a PTY is closed (its shell hung up, and killed if it
  // still lives 2 s later); a piped process runs on without its input and output.
  std::function<void()> abandon;
};

// The login shell's path: the passwd entry, else $SHELL, else /bin/sh.
std::string login_shell();

// Starts the shell (`command` empty) or `/bin/sh -c command`, leading a session of its own, in $HOME
// with the gate's environment less the programs' own variables (state::is_own_env_var: the host's
// secret, a relay token, the data folder and the rest never reach a device).
// `on_exit` gets the exit code (status, 128 + signal, or 255) on another thread once the process
// ended and, on a PTY, its output was drained (at most 2 s) and the console closed.
Expected<ShellRun> start_piped(const std::string& command, std::function<void(std::uint32_t)> on_exit);
Expected<ShellRun> start_console(const std::string& command, const std::string& term, std::uint16_t cols,
                                 std::uint16_t rows, std::function<void(std::uint32_t)> on_exit);

}  // namespace pellora::gantrel
