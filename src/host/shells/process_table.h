#pragma once
// One snapshot of the system's process list, read from /proc, and the per-process facts that the
// tree walks ask for: start time, argument vector, executable and command line.
//
// A snapshot is taken once and never refreshed; what it says describes that moment. Processes that
// vanish while it is taken are simply left out.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pellora::sessions {

using SystemTime = std::chrono::system_clock::time_point;

class ProcessTable {
 public:
  // Adds a process. `start_ticks` is its start in clock ticks since boot (field 22 of its stat
  // line), when known. A process whose parent is 0 or itself is nobody's child; a console host is
  // never entered as a child.
  void add(pid_t pid, pid_t ppid, std::string_view name, std::optional<std::uint64_t> start_ticks);

  // Marks a pid as a console host: the walks skip it like one. Linux has none of its own, so the set
  // starts empty; callers add the pids they want skipped.
  void add_console_host(pid_t pid);
  bool is_console_host(pid_t pid) const { return console_hosts_.count(pid) != 0; }

  bool contains(pid_t pid) const { return entries_.count(pid) != 0; }
  std::size_t size() const { return entries_.size(); }

  // The process's name (its comm, or the longer executable name that comm was cut from).
  std::optional<std::string_view> name(pid_t pid) const;
  std::optional<pid_t> parent(pid_t pid) const;
  // The children in the order the system listed them; empty when none or unknown.
  std::span<const pid_t> children(pid_t pid) const;

  std::optional<std::uint64_t> start_ticks(pid_t pid) const;
  // The start as system time: boot time + ticks / CLK_TCK.
  std::optional<SystemTime> start_time(pid_t pid) const;

 private:
  struct Entry {
    pid_t ppid = 0;
    std::uint32_t name_begin = 0;
    std::uint32_t name_size = 0;
    std::optional<std::uint64_t> start_ticks;
  };
  std::string names_;  // every name, back to back; entries keep index ranges
  std::unordered_map<pid_t, Entry> entries_;
  std::unordered_map<pid_t, std::vector<pid_t>> children_;
  std::unordered_set<pid_t> console_hosts_;
};

// Reads every process of /proc. An unreadable /proc gives an empty table.
ProcessTable process_table_snapshot();

// What /proc/<pid>/stat says, parsed; nothing when it cannot be read.
struct ProcessStat {
  std::string comm;
  pid_t ppid = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// Parses one stat line ("pid (comm) state ppid ..."); comm may hold spaces and parentheses.
std::optional<ProcessStat> process_stat_parse(std::string_view line);

// The name a process goes by: its comm, except that a comm of 15 bytes (the kernel's cut) is
// replaced by the base name of its executable, or else of argv[0], when that begins with the comm.
std::string process_display_name(pid_t pid, const std::string& comm);

// The system's boot time: the wall clock less the time since boot, taken once per process to the
// microsecond (btime of /proc/stat says the same in whole seconds, and is the fallback).
std::optional<SystemTime> boot_time();
long clock_ticks_per_second();

// The start of a process as system time (boot time + ticks / CLK_TCK); nothing when it cannot be
// read or lies before 1970.
std::optional<SystemTime> process_start_time(pid_t pid);
std::optional<SystemTime> start_time_from_ticks(std::uint64_t ticks);

// The process's arguments, split at the NULs of /proc/<pid>/cmdline and kept byte for byte;
// nothing for an unreadable or empty command line (kernel threads, zombies, vanished processes).
std::optional<std::vector<std::string>> process_argv(pid_t pid);

// The target of /proc/<pid>/exe; nothing when it cannot be read.
std::optional<std::string> process_exe(pid_t pid);

// The command line as text: the arguments joined by spaces, an argument that is empty or holds
// white space put inside double quotes, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> process_command_line(pid_t pid);

// Splits a command line written as text: a double quote toggles quoting (and is dropped, though it
// starts an argument); white space outside quotes ends an argument; every other character,
// backslashes included, is taken literally.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace pellora::sessions
