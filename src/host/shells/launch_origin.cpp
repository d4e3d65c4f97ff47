/*
 * Walks up the chain of parent processes from a given pid and reports what launched it.
 * launch_origin_describe gives launch_origin_walk a lookup over /proc, and the walk steps over
 * parents that carry the product's own name. The first other parent decides: a system name ends
 * the walk with System, anything else becomes the program, in lower case.
 */
#include "host/shells/launch_origin.h"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "platform/process.h"

namespace pellora::sessions {

namespace {

constexpr int kOriginSteps = 16;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// An exact match against lower-case names, so the caller has to lower the name first: "Systemd"
// gives false.
bool launch_origin_is_system_name(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 11> kSystemNames = {
      "systemd",      "init",          "gnome-shell",  "gnome-session-binary",
      "plasmashell",  "ksmserver",     "kwin_x11",     "kwin_wayland",
      "xfce4-session", "dbus-daemon",  "dbus-broker"};
  for (std::string_view name : kSystemNames) {
    if (name == lower_name) return true;
  }
  return false;
}

std::string launch_origin_text(const LaunchOrigin& origin) {
  switch (origin.kind) {
    case LaunchOrigin::Kind::System:
      return "System";
    case LaunchOrigin::Kind::Program:
      return fmt::format("Program(\"{}\")", origin.program);
    case LaunchOrigin::Kind::Unknown:
      break;
  }
  return "Unknown";
}

LaunchOrigin launch_origin_walk(pid_t self, const OriginLookup& lookup) {
  pid_t current = self;
  for (int step = 0; step < kOriginSteps; ++step) {
    auto entry = lookup(current);
    if (!entry || entry->ppid == 0) return LaunchOrigin::unknown();
    auto parent = lookup(entry->ppid);
    if (!parent || !entry->start_ticks || !parent->start_ticks) return LaunchOrigin::unknown();
    // A parent cannot start after its child, so 700 ticks above a child's 500 means the pid was
    // reused. Equal ticks pass.
    if (*parent->start_ticks > *entry->start_ticks) return LaunchOrigin::unknown();
    if (platform::exe_name_is_product(parent->name)) {
      current = entry->ppid;
      continue;
    }
    std::string name = ascii_lower(parent->name);
    if (launch_origin_is_system_name(name)) return LaunchOrigin::system();
    return LaunchOrigin::from_program(std::move(name));
  }
  return LaunchOrigin::unknown();
}

// The display name matters here: a bare comm would cut gnome-session-binary to gnome-session-b,
// which is not among the system names.
LaunchOrigin launch_origin_describe() {
  return launch_origin_walk(::getpid(), [](pid_t pid) -> std::optional<OriginEntry> {
    auto stat = process_stat(pid);
    if (!stat) return std::nullopt;
    return OriginEntry{stat->ppid, process_display_name(pid, stat->comm), stat->start_ticks};
  });
}

}  // namespace pellora::sessions
