#pragma once
// The background host's own log file, "headless.log" in the logs folder ($XDG_STATE_HOME/pellora/logs):
// standard output and standard error of the host point at it, so every line the host echoes (and
// anything a library prints) lands there. The file is rotated to "headless.log.1" once it reaches
// 5 MiB: at each open, and by the thread "headless-log" once a minute.
//
// The file is opened O_APPEND | O_NOFOLLOW, created 0600, close-on-exec; the copies on descriptors 1
// and 2 are made again after every rotation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace pellora::state {

inline constexpr const char* kHeadlessLogName = "headless.log";
// A file of this size or more is rotated.
inline constexpr std::uint64_t kHeadlessLogRotateBytes = 0x500000;

// When the file exists and holds at least kHeadlessLogRotateBytes, renames it to the same name with
// ".1" appended (replacing an older one; a failed rename is ignored). Then opens the path for
// appending, creating it when missing. Nothing when the open fails (a symbolic link included).
std::optional<platform::UniqueFd> open_log_rotating(const std::filesystem::path& path);

// Points descriptors 1 and 2 at `fd`; false when either dup2 failed.
bool point_standard_handles_at(int fd);

// One check of the rotation thread: when the file has reached the threshold, opens it again through
// open_log_rotating and points descriptors 1 and 2 at the new one. The new descriptor (once 1 and
// 2 are pointed at it) when it rotated; nothing otherwise. A failing size read or open is ignored.
std::optional<platform::UniqueFd> headless_log_rotate_if_due(const std::filesystem::path& path);

// Points standard output and standard error at headless.log and starts "headless-log". Without a
// logs folder (neither XDG_STATE_HOME nor HOME), when the folder cannot be made or the file cannot
// be opened, nothing changes. The log's path when redirected.
std::optional<std::filesystem::path> redirect_headless_log();

// The start line's message: "headless host started pid={} session={} sid={} integrity=?
// LOCALAPPDATA={} USERPROFILE={} app_data_dir={} args={}" with the login session, the uid, the local
// data home (XDG_DATA_HOME) and HOME; a value that cannot be read is "?". `args` (program path
// first) in list form, each made valid UTF-8.
std::string headless_start_message(const std::filesystem::path& data_dir,
                                   const std::vector<std::string>& args);

// Logs the start line under "headless".
void log_headless_start(const std::filesystem::path& data_dir, const std::vector<std::string>& args);

}  // namespace pellora::state
