#pragma once
// A process that leads a process group of its own and blocks SIGHUP, so that a SIGHUP sent to its
// group stays pending where a test can see it: the stand-in for a process that has been handed a
// pid or group id a test's subject must no longer signal. Killed and reaped when dropped.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

extern char** environ;

namespace pellora::test_support {

// The signals pending for a whole process (the ShdPnd mask of /proc/<pid>/status); a signal sent to
// its group while it blocks that signal stays there.
inline std::optional<std::uint64_t> shared_pending_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

struct GroupStandIn {
  pid_t pid = 0;
  GroupStandIn() {
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &hup);
    char sleep_path[] = "/bin/sleep";
    char sleep_arg[] = "30";
    char* argv[] = {sleep_path, sleep_arg, nullptr};
    if (posix_spawn(&pid, sleep_path, nullptr, &attr, argv, environ) != 0) pid = 0;
    posix_spawnattr_destroy(&attr);
  }
  ~GroupStandIn() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  GroupStandIn(const GroupStandIn&) = delete;
  GroupStandIn& operator=(const GroupStandIn&) = delete;

  bool hangup_pending() const {
    const auto pending = shared_pending_signals(pid);
    return pending && (*pending & (1ULL << (SIGHUP - 1))) != 0;
  }
};

}  // namespace pellora::test_support
