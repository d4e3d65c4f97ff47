#pragma once
// Durable whole-file writes and careful reads for files that must survive a crash or a power loss.
//
// A write goes to a fresh temporary sibling ("<name>.<pid>.<random>.tmp", created exclusively),
// which is flushed to the disk before it is renamed over the target, and the folder is flushed
// after the rename. A reader of the target therefore sees the old bytes or the new bytes, never a
// mix, and after a power loss the rename never lands before the data. Temporary files left behind
// by a killed writer never carry the target's name, so they are never read in its place.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::state {

// The steps of a durable write, in order, as reported to the crash hook.
enum class WriteStep {
  temp_created,  // the temporary file exists and is empty
  half_written,  // the first half of the bytes is in the temporary file
  written,       // every byte is in the temporary file
  synced,        // the temporary file is flushed to the disk
  renamed,       // the temporary file has replaced the target (the folder is not flushed yet)
};

// Test builds only: a process-wide function called after each step of every durable write, so a
// test can end the writer there. Null (the default) calls nothing.
using WriteStepHook = void (*)(WriteStep);
void set_write_step_hook(WriteStepHook hook) noexcept;

// Makes `dir` a private folder of this program (platform::private_folder_ensure): missing folders
// on the way are created 0700; `dir` itself, and every folder from `own_root` down to it when
// `own_root` is given and lies above it, must be a real folder (a symbolic link is refused) owned by
// this user that nobody else can write to, and is tightened to 0700.
Status<> ensure_private_folder(const std::filesystem::path& dir, const std::filesystem::path& own_root = {});

// Writes `bytes` as the whole new content of `path` (mode `mode`), durably and atomically (see
// above). The folder is made private with ensure_private_folder. On any failure the temporary file is removed
// and the target is left as it was; the error is a sentence naming the path and the system error.
Status<> durable_write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// The same for a file in one of the user's own folders (~/.config, ~/.local/share/applications and
// the like): missing folders on the way are created 0700; existing ones, symbolic links included,
// are used as they are, whatever their mode.
Status<> durable_write_in_users_folder(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode = 0644);

// The whole content of `path`; nothing (std::nullopt) when the file does not exist (ENOENT only).
// Every other failure (no permission, an I/O error, a folder) is the error
// "could not read {path}: {error}; it is left as it is".
Expected<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// The name of the copy kept for a file that does not read: `path` followed by ".corrupt-" and
// `now_ms` in decimal.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path, std::int64_t now_ms);

// Keeps `bytes` (what was read from `path`, which did not parse with the reader's error text
// `reader_error`) as `corrupt_copy_path(path, now_ms)`, written and flushed the durable way. Returns
// the copy's path, or the error "{path} does not read ({reader_error}) and could not be kept as
// {copy}: {error}; it is left as it is".
Expected<std::filesystem::path> keep_corrupt_copy(const std::filesystem::path& path, std::string_view bytes,
                                                  std::string_view reader_error, std::int64_t now_ms);

// True when `name` has the form of a temporary file of a durable write of the file named
// `target_name` ("<target_name>.<pid>.<random>.tmp").
bool is_durable_temp_name(std::string_view name, std::string_view target_name);

}  // namespace pellora::state
