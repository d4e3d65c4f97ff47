#pragma once
// Folders named by the user, as the desktop and device requests give them: resolved to the real
// folder, or made when missing.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::sessions {

// The canonical absolute folder as text. Fails with "The desktop folder does not exist: {path as
// given}: {system error}" or "The desktop path is not a folder.".
Expected<std::string> host_files_resolve_folder(const std::filesystem::path& path);
Expected<std::string> host_files_resolve_folder_str(std::string_view path);

// Nothing to do for a folder; otherwise makes it with its parents. Fails with "The folder could not
// be created: {system error}".
Status<> host_files_ensure_folder(const std::filesystem::path& folder);

}  // namespace pellora::sessions
