/*
 * Finds out what this machine permits by trying it: each probe first checks the cheap
 * preconditions, then runs the real tool on /bin/true through run_quietly and judges the result.
 * The first obstacle met ends the probe, and say stores its reason if the caller passed a string.
 */
#include "probes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace pellora::test_support {

namespace {

// Runs argv with its standard output and error going to `out_path` (or nowhere); its exit code,
// or -1 when it did not exit normally.
int run_quietly(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Repeats the wait when a signal handler interrupts it, so `status` is filled in before it is
  // read.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child that could not exec gives 127, one killed by a signal gives -1; the callers treat both
  // as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void say(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

}  // namespace

bool can_run_as_nobody(std::string* why) {
  if (::geteuid() != 0) {
    say(why, "needs root to run a process as another user");
    return false;
  }
  if (::access("/usr/bin/setpriv", X_OK) != 0) {
    say(why, "setpriv is not installed");
    return false;
  }
  // Being root is not enough: inside a user namespace uid 65534 may not be mapped, so the switch
  // is really made once.
  const int code = run_quietly(
      {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/bin/true"});
  if (code != 0) {
    say(why, "this system does not let a child run as uid 65534 (setpriv exited " + std::to_string(code) + ")");
    return false;
  }
  return true;
}

bool strace_can_trace(std::string* why) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    say(why, "strace is not installed");
    return false;
  }
  const char* base = std::getenv("TMPDIR");
  std::string log = std::string(base && *base ? base : "/tmp") + "/strace-probe.XXXXXX";
  // mkstemp replaces the X's in `log` itself, so the string then holds the real path handed to
  // strace.
  const int fd = ::mkstemp(log.data());
  if (fd < 0) {
    say(why, "no temporary file for the strace probe");
    return false;
  }
  ::close(fd);
  const int code = run_quietly({"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=execve", "/bin/true"});
  std::ifstream in(log);
  const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(log.c_str());
  // Exit code 0 alone would not show that anything was traced, so the log must also contain the
  // execve of /bin/true.
  if (code != 0 || traced.find("execve(\"/bin/true\"") == std::string::npos) {
    say(why, "strace cannot trace here (strace -f exited " + std::to_string(code) + ")");
    return false;
  }
  return true;
}

}  // namespace pellora::test_support
