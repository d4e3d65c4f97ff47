#include "platform/link_folder.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/private_folder.h"

namespace pellora::platform {
namespace {

constexpr std::string_view kWhat = "local link folder";

std::string name_with_uid(std::string_view prefix) {
  return fmt::format("{}{}", prefix, static_cast<unsigned long>(::geteuid()));
}

}  // namespace

std::string link_folder_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string base(runtime);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") return "/pellora";
    return base + "/pellora";
  }
  return fmt::format("/tmp/pellora-{}", static_cast<unsigned long>(::geteuid()));
}

Expected<std::string> link_folder_ensure() {
  const std::string path = link_folder_path();
  // A parent that others can write to would let them put their own folder in its place.
  if (auto parents = parent_folders_check(path, kWhat); !parents) return unexpected(std::move(parents).error());
  return private_folder_ensure(path, kWhat);
}

std::string keeper_pipe_name() { return name_with_uid("pellora-pty-"); }
std::string desktop_pipe_name() { return name_with_uid("pellora-ui-"); }
std::string control_pipe_name() { return name_with_uid("pellora-ctl-"); }
std::string handoff_pipe_name() { return name_with_uid("pellora-handoff-"); }

Expected<std::string> link_socket_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return unexpected(fmt::format("\"{}\" is not a valid local link name", name));
  }
  // Check the length before touching the file system: a path that cannot be bound is an error
  // whatever the folder holds.
  std::string path = fmt::format("{}/{}", link_folder_path(), name);
  if (path.size() > kMaxSocketPathBytes) {
    return unexpected(
        fmt::format("the local link path {} is too long for a Unix socket ({} bytes, at most {})",
                    path, path.size(), kMaxSocketPathBytes));
  }
  auto folder = link_folder_ensure();
  if (!folder) return unexpected(std::move(folder).error());
  return path;
}

}  // namespace pellora::platform
