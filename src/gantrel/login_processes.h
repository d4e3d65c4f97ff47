#pragma once
// What a login started, so that a login that loses its right loses it too.
//
// Every remote shell leads a session of its own (its session and process group ids are its pid).
// A login remembers its shells' leaders; when the login is revoked, every process group in those
// sessions (the shell's own and those its job control made) gets SIGHUP, and SIGKILL 2 s later. A
// normal end of the login leaves them be.
//
// A leader's pid may name another process once the leader and everything it left in its session
// are gone; the leader's start time tells the two apart, so a session id that now belongs to
// someone else is never signalled.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pellora::gantrel {

struct ShellLeader {
  pid_t pid = -1;
  std::uint64_t start_ticks = 0;  // the start time in /proc/<pid>/stat; 0 when it could not be read
};

// The leader record of a shell just started: read while its pid is still an unreaped child of the
// gate, so that the start time is surely its own.
ShellLeader shell_leader(pid_t pid);

// One process as /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = -1;
  pid_t group = -1;
  pid_t session = -1;
  std::uint64_t start_ticks = 0;
};

// Parses the text of /proc/<pid>/stat; nothing when it does not read as one.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The process groups in the leaders' sessions among `processes`, leaving out a session whose
// leader's pid now names a process started at another time.
std::vector<pid_t> groups_in_sessions(const std::vector<ShellLeader>& leaders,
                                      const std::vector<ProcessStat>& processes);

// Sends `signal` to every process group in the leaders' sessions as /proc shows them now; where
// /proc cannot be read, to each leader's own group.
void signal_sessions(const std::vector<ShellLeader>& leaders, int signal);

// The same over a scan of /proc taken earlier (`processes`; nothing when /proc could not be read).
// Each group is signalled only while a member the scan saw in it (its leader where there is one; a
// leader itself where there is no scan) is still that process, by its start time, in that group:
// a pid whose process has ended since may name another process, and its group another program's.
void signal_sessions(const std::vector<ShellLeader>& leaders,
                     const std::optional<std::vector<ProcessStat>>& processes, int signal);

class LoginProcesses {
 public:
  void add(const ShellLeader& leader);
  // SIGHUP now and SIGKILL 2 s later (on a thread of its own) to everything in the shells' sessions.
  void hang_up();
  std::size_t remembered() const { return leaders_.size(); }

 private:
  std::vector<ShellLeader> leaders_;
  // A login that runs many commands forgets the sessions that emptied once the list doubled.
  std::size_t prune_at_ = 64;
};

}  // namespace pellora::gantrel
