/*
 * Keeps standard output and standard error flowing into a log file of limited size.
 * redirect_headless_log does the first open and switch, then its thread repeats the size check for
 * the life of the process. A rotation renames the file, opens a fresh one and only then moves the
 * descriptors, so output in between still reaches the renamed file.
 */
#include "host/lifecycle/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/atomic_file.h"
#include "common/debug_log.h"
#include "common/folders.h"
#include "common/paths.h"
#include "common/utf8_lossy.h"
#include "platform/peer_identity.h"

namespace pellora::state {

namespace fs = std::filesystem;

namespace {

constexpr auto kRotationCheck = std::chrono::seconds(60);

// The size of the file itself (a symbolic link is not followed); nothing when it cannot be read.
std::optional<std::uint64_t> file_size_no_follow(const fs::path& path) {
  // lstat describes a link itself, so the regular-file test turns away links as well as folders. A
  // missing file gives the same empty result.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Only an unset variable gives "?"; one set to nothing gives empty text.
std::string env_or_unknown(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return "?";
  return stream::utf8_decode_lossy(std::string_view(value));
}

}  // namespace

std::optional<platform::UniqueFd> open_log_rotating(const fs::path& path) {
  // The limit is 5,242,880 bytes: a file one byte shorter is kept and appended to. After a failed
  // rename the open below simply continues the old file.
  if (auto size = file_size_no_follow(path); size && *size >= kHeadlessLogRotateBytes) {
    fs::path rotated = path;
    rotated += ".1";
    (void)::rename(path.c_str(), rotated.c_str());
  }
  int fd;
  do {
    // The mode applies only when the file is created; an existing one keeps its permissions.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return platform::UniqueFd(fd);
}

bool point_standard_handles_at(int fd) {
  bool ok = true;
  // Both targets are tried even when the first fails, and an interrupted dup2 is repeated.
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    int rc;
    do {
      rc = ::dup2(fd, target);
    } while (rc < 0 && errno == EINTR);
    ok = ok && rc >= 0;
  }
  return ok;
}

std::optional<platform::UniqueFd> headless_log_rotate_if_due(const fs::path& path) {
  auto size = file_size_no_follow(path);
  // Tested before opening, so a short or missing file leaves the descriptors untouched.
  if (!size || *size < kHeadlessLogRotateBytes) return std::nullopt;
  auto fd = open_log_rotating(path);
  if (!fd) return std::nullopt;
  // Text still buffered belongs to the old file; without the flush it would come out in the new
  // one.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!point_standard_handles_at(fd->get())) return std::nullopt;
  return fd;
}

std::optional<fs::path> redirect_headless_log() {
  auto folder = headless_log_dir();
  if (!folder) return std::nullopt;
  // ".../pellora/logs": both folders are this program's own.
  if (!ensure_private_folder(*folder, folder->parent_path())) return std::nullopt;
  fs::path path = *folder / kHeadlessLogName;
  auto fd = open_log_rotating(path);
  if (!fd) return std::nullopt;
  std::fflush(stdout);
  std::fflush(stderr);
  if (!point_standard_handles_at(fd->get())) return std::nullopt;
  // Descriptors 1 and 2 keep the file open; the thread holds the one it opened until it rotates.
  std::thread([path, held = std::move(*fd)]() mutable {
    debug_set_thread_label("headless-log");
    for (;;) {
      std::this_thread::sleep_for(kRotationCheck);
      // The previous descriptor is replaced only after 1 and 2 have moved. When nothing is
      // returned it stays, and the next check comes a minute later, so the file can outgrow the
      // limit meanwhile.
      if (auto next = headless_log_rotate_if_due(path)) held = std::move(*next);
    }
  }).detach();
  return path;
}

std::string headless_start_message(const fs::path& data_dir, const std::vector<std::string>& args) {
  std::string session = "?";
  if (auto id = platform::process_session_id(::getpid())) session = std::to_string(*id);
  std::vector<std::string> texts;
  texts.reserve(args.size());
  for (const auto& a : args) texts.push_back(stream::utf8_decode_lossy(std::string_view(a)));
  // The list is printed with quotes and brackets: app and --host appear as ["app", "--host"].
  return fmt::format(
      "headless host started pid={} session={} sid={} integrity=? LOCALAPPDATA={} USERPROFILE={} "
      "app_data_dir={} args={}",
      ::getpid(), session, ::geteuid(), env_or_unknown("XDG_DATA_HOME"), env_or_unknown("HOME"),
      path_text(data_dir), texts);
}

void log_headless_start(const fs::path& data_dir, const std::vector<std::string>& args) {
  debug_log_echo("headless", headless_start_message(data_dir, args));
}

}  // namespace pellora::state
