#pragma once
// Which program started this process: the first ancestor that is neither a system launcher nor this
// program itself.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/shells/process_table.h"

namespace pellora::sessions {

struct LaunchOrigin {
  enum class Kind { System, Program, Unknown };
  Kind kind = Kind::Unknown;
  std::string program;  // the launcher's name in lower case, for Program

  static LaunchOrigin system() { return {Kind::System, {}}; }
  static LaunchOrigin unknown() { return {Kind::Unknown, {}}; }
  static LaunchOrigin from_program(std::string name) { return {Kind::Program, std::move(name)}; }
  bool operator==(const LaunchOrigin&) const = default;
};

// The log form: "System", "Unknown" or Program("name").
std::string launch_origin_text(const LaunchOrigin& origin);

// True for the names of the system's own launchers (session managers, the init system, D-Bus).
bool launch_origin_is_system_name(std::string_view lower_name);

// What the walk needs of one process: its parent, its name and its start in ticks since boot.
struct OriginEntry {
  pid_t ppid = 0;
  std::string name;
  std::optional<std::uint64_t> start_ticks;
};
using OriginLookup = std::function<std::optional<OriginEntry>(pid_t)>;

// Walks up from `self` through at most 16 ancestors. The chain is given up (Unknown) when an entry
// is missing, a parent id is 0, a start time is unknown or a parent started after its child.
LaunchOrigin launch_origin_walk(pid_t self, const OriginLookup& lookup);

// The walk from this process, reading /proc.
LaunchOrigin launch_origin_describe();

}  // namespace pellora::sessions
