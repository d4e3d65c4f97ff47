/*
 * Decides whether the host must start itself again in a clean environment, and does so. The
 * arguments are judged first and the launcher only if they leave it open; then the executable is
 * located and a detached copy is spawned with the same arguments plus a marker. A step that fails
 * returns false, so the current process carries on.
 */
#include "host/shells/clean_restart.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/clean_environment.h"
#include "common/debug_log.h"
#include "common/process_identity.h"

namespace pellora::state {

namespace {

constexpr const char* kTag = "clean-start";

bool has_arg(const std::vector<std::string>& args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == word; });
}

}  // namespace

std::optional<std::string> clean_restart_reason(
    const std::vector<std::string>& args, const std::function<sessions::LaunchOrigin()>& origin) {
  // Tested first, so these two arguments win over a request for a clean environment given
  // alongside them.
  if (has_arg(args, kArgEnvironmentCleaned) || has_arg(args, kArgKeepEnvironment)) {
    return std::nullopt;
  }
  if (has_arg(args, kArgCleanEnvironment)) return fmt::format("{} asked for it", kArgCleanEnvironment);
  sessions::LaunchOrigin launcher = origin();
  if (launcher.kind != sessions::LaunchOrigin::Kind::Program) return std::nullopt;
  return fmt::format("it was started from {}", launcher.program);
}

std::optional<std::string> clean_restart_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // `readlink` adds no terminator and cuts a long path silently, so a result that fills all 4096
  // bytes may be incomplete and is rejected.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // Linux appends this to the link's target once the running file has been unlinked; the path then
  // no longer names the running program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() >= kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return std::nullopt;
  }
  return path;
}

bool restart_in_clean_environment() {
  const std::vector<std::string> args = process_arguments();
  auto reason = clean_restart_reason(args, sessions::launch_origin_describe);
  if (!reason) return false;
  // The launcher is looked up again here because a reason decided by an argument never asked for
  // it.
  const std::string description = fmt::format(
      "{} (launcher: {})", *reason, sessions::launch_origin_text(sessions::launch_origin_describe()));

  auto exe = clean_restart_executable();
  if (!exe) return false;

  ProcessCommand command;
  command.argv.push_back(*exe);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // The marker stops a loop: the copy finds it in its own arguments and gets no reason to restart,
  // even if the clean-environment argument was passed on too.
  command.argv.emplace_back(kArgEnvironmentCleaned);
  if (auto status = command_use_default_environment(command); !status) {
    debug_log_echo(kTag, fmt::format("not starting again in a clean environment ({}): {}",
                                     description, status.error()));
    return false;
  }
  const std::filesystem::path exe_path(*exe);
  command.cwd = exe_path.has_parent_path() ? exe_path.parent_path().string() : *exe;

  auto child = spawn_detached(command, "the host in a clean environment");
  if (!child) {
    debug_log_echo(kTag, fmt::format("could not start again in a clean environment: {}", child.error()));
    return false;
  }
  debug_log_echo(kTag, fmt::format("{}: started the host again in a clean environment (pid {}); "
                                   "pid {} leaves",
                                   description, *child, ::getpid()));
  return true;
}

}  // namespace pellora::state
