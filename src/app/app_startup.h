#pragma once
// What the desktop app takes from its arguments, the wait for the process it replaces, reopen.json
// (the projects a relaunched app opens again) and the start of a host from the app.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "wire/ui_messages.h"

namespace pellora::app {

using namespace std::chrono_literals;

inline constexpr const char* kArgFocusSession = "--focus-session";
inline constexpr const char* kArgRelaunchedFrom = "--relaunched-from";
inline constexpr const char* kArgRelaunchedForHost = "--relaunched-for-host";

// How long a relaunched app waits for the process it replaces.
inline constexpr std::chrono::milliseconds kRelaunchedFromWait = 15'000ms;
// How old reopen.json may be and still be used.
inline constexpr std::int64_t kReopenFreshMs = 120'000;

// The app role's arguments. Each flag is matched as a whole argument; only its first occurrence
// counts; a flag that takes a value counts as absent when it is the last argument.
struct AppArgs {
  std::optional<std::string> focus_session;
  // The process this one replaces, when "--relaunched-from" came with a valid pid.
  std::optional<std::uint32_t> relaunched_from;
  bool relaunched_for_host = false;
  // "--keep-environment": relaunches and started hosts keep this process's environment.
  bool keep_environment = false;
};

// `args` without the program path.
AppArgs parse_app_args(const std::vector<std::string>& args);

// A pid as "--relaunched-from" gives it: an unsigned 32-bit decimal number with an optional
// leading "+"; none for anything else.
std::optional<std::uint32_t> parse_relaunch_pid(std::string_view text);

// Waits up to 15 s for the replaced process to end; returns at once without one.
void wait_for_replaced_process(const AppArgs& args);

// The arguments of a relaunch of the app by process `self` (without the program path).
std::vector<std::string> relaunch_arguments(pid_t self, bool for_host, bool keep_environment);

// <local data folder>/reopen.json; none when the folder cannot be told.
std::optional<std::filesystem::path> reopen_file_path();

// {"writtenAtMs":…,"windows":[…]} as compact JSON, keys in that order.
std::string reopen_file_text(std::int64_t written_at_ms, const std::vector<wire::ReopenWindow>& windows);

// Writes the file durably: a crash or a full disk leaves the old file whole.
Status<> write_reopen_file(const std::filesystem::path& path, std::string_view text);

// Reads and deletes the file (whether or not it reads). Its windows when it was written at most
// two minutes before `now_ms` (a clock set back counts as fresh); empty for a missing, unreadable,
// invalid or stale file.
std::vector<wire::ReopenWindow> take_reopen_windows(const std::optional<std::filesystem::path>& path,
                                                    std::int64_t now_ms);

// Starts `program` as a background host ("--replace" when asked, "--host"). With
// `keep_environment` it gets "--keep-environment" and this process's environment; otherwise the
// user's clean environment with "--environment-cleaned" (this one when there is no clean one).
// Logs "started the host pid=… from … (replace: …)" under "client".
Expected<pid_t> launch_host_for_app(const std::filesystem::path& program, bool replace, bool keep_environment);

}  // namespace pellora::app
