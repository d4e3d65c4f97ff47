#pragma once
// Folders named by the user, as the desktop and device requests give them: resolved to the real
// folder, or made when missing; and the project a folder belongs to, looked up by its id.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::host {
struct DesktopState;
}

namespace pellora::sessions {

// The canonical absolute folder as text. Fails with "The desktop folder does not exist: {path as
// given}: {system error}" or "The desktop path is not a folder.".
Expected<std::string> host_files_resolve_folder(const std::filesystem::path& path);
Expected<std::string> host_files_resolve_folder_str(std::string_view path);

// Nothing to do for a folder; otherwise makes it with its parents. Fails with "The folder could not
// be created: {system error}".
Status<> host_files_ensure_folder(const std::filesystem::path& folder);

// The saved project with the id (first match), else the transient one; none for an unknown id.
// The caller holds "desktop state"; `pathMissing` is left as stored.
std::optional<state::Project> project_lookup(const host::DesktopState& ds, const std::string& id);

}  // namespace pellora::sessions
