/*
 * Resolves, checks and creates folders through the error-code forms of std::filesystem, so that
 * file system failures come back as messages, and finds projects in the desktop state.
 */
#include "host/sessions/host_folders.h"

#include <system_error>

#include <fmt/format.h>

#include "host/core/host_core.h"

namespace pellora::sessions {

namespace fs = std::filesystem;

Expected<std::string> host_files_resolve_folder(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) {
    return unexpected(
        fmt::format("The desktop folder does not exist: {}: {}", path.string(), ec.message()));
  }
  // Symbolic links are already followed here, so a link to a folder passes. A failed status query
  // also gives false and ends in this same message.
  if (!fs::is_directory(resolved, ec)) return unexpected(std::string("The desktop path is not a folder."));
  return resolved.string();
}

Expected<std::string> host_files_resolve_folder_str(std::string_view path) {
  return host_files_resolve_folder(fs::path(std::string(path)));
}

Status<> host_files_ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return Ok{};
  // The returned bool is ignored because it is also false when the folder already exists; ec alone
  // tells a failure.
  fs::create_directories(folder, ec);
  if (ec) return unexpected(fmt::format("The folder could not be created: {}", ec.message()));
  return Ok{};
}

std::optional<state::Project> project_lookup(const host::DesktopState& ds, const std::string& id) {
  for (const auto& p : ds.store.state.projects) {
    if (p.id == id) return p;
  }
  if (auto it = ds.transient_projects.find(id); it != ds.transient_projects.end()) return it->second;
  return std::nullopt;
}

}  // namespace pellora::sessions
