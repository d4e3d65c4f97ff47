#pragma once
// Probes a test runs before it acts, to decide whether this machine can do what the test needs.
// A test that skips decides so from a probe, never from what came of its own steps: once the probe
// said yes, any other outcome of the test is a failure.

#include <string>

namespace pellora::test_support {

// Whether a child of this process can run a program as uid and gid 65534 (nobody) through setpriv:
// this process is root, setpriv is there, and `setpriv --reuid 65534 --regid 65534 --clear-groups
// /bin/true` exits 0. When it cannot, `why` (when given) says what was missing.
bool can_run_as_nobody(std::string* why = nullptr);

// Whether `strace -f` traces here: strace is at /usr/bin/strace and `strace -f -qq -e trace=execve
// /bin/true` exits 0 and writes the execve it traced. When it cannot, `why` says what was missing.
bool strace_can_trace(std::string* why = nullptr);

}  // namespace pellora::test_support
