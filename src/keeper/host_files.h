#pragma once
// Files the program keeps of its own under the local data folder: the copy of the executable the
// terminal keeper runs from, and the small path helpers other modules share.
//
// The keeper runs from a copy named by the content hash of the executable, so an update can replace
// the installed program while the keeper and its sessions live on. A copy never changes once written.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"
#include "platform/unique_fd.h"

namespace pellora::keeper {

// $XDG_DATA_HOME/pellora, else ~/.local/share/pellora; "XDG_DATA_HOME and HOME are not set" without either.
Expected<std::filesystem::path> local_data_dir();

// The folder "host" in the local data folder.
Expected<std::filesystem::path> host_copy_dir();

// First 6 bytes of the SHA-256 of the bytes, as 12 lowercase hex digits.
std::string content_hash12(std::string_view bytes);

struct HostCopy {
  std::filesystem::path path;  // host/<hash12>/pellora
  std::string contents;        // the running executable's bytes
  std::string digest;          // their SHA-256
};

// The executable a keeper copy is made from unless another is named: the running program.
inline constexpr const char* kKeeperSourceDefault = "/proc/self/exe";

// Where the copy of `source` (the running executable unless named) belongs, with its contents.
// Writes nothing.
Expected<HostCopy> host_copy_install(const std::filesystem::path& source = kKeeperSourceDefault);

// True when `path` is the copy of this build's executable, or when no copy could be made at all.
bool host_copy_is_current(const std::filesystem::path& path);

// Writes the copy of `source` when it is missing and starts it detached as the terminal keeper, with
// its folder as the working folder and PELLORA_CRASH_REPORTS set from `crash_reports`. Returns the
// keeper's pid.
Expected<pid_t> keeper_start(bool crash_reports,
                             const std::filesystem::path& source = kKeeperSourceDefault);

// Writes `bytes` to `path` through a temporary file and a rename, unless the file already holds them.
Status<> host_files_write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// Removes keeper copies other than the folder of `keeper_exe` (all of them without one), skipping any
// copy a running keeper holds, and the ".old" file an update leaves beside the executable.
void host_files_prune_stale(const std::optional<std::filesystem::path>& keeper_exe);

// A keeper holds a shared lock on the executable it runs from for its whole life, so pruning never
// removes a copy that is in use (Linux would let it unlink a running executable).
platform::UniqueFd keeper_copy_hold();

// Pseudo consoles need no separate console-host files on Linux: loading always succeeds.
std::optional<std::string> conpty_load_error();

// Paths compare exactly on Linux (case-sensitive, "/" only): the path as text.
std::string path_normalize_for_compare(const std::filesystem::path& path);

// "~" and "~/rest" expand from HOME (when set and not empty); anything else is returned unchanged.
std::string path_expand_home(std::string_view text);

// Linux paths carry no verbatim prefix: the text is returned unchanged.
std::string path_strip_verbatim_prefix(std::string_view text);

// Appends `name` unless it is empty or already listed.
void exe_names_add_unique(std::vector<std::string>& names, std::string name);

}  // namespace pellora::keeper
