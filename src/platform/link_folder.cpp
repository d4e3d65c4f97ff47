#include "platform/link_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace pellora::platform {
namespace {

std::string refused(const std::string& path, const std::string& reason) {
  return fmt::format("the local link folder {} is not private ({})", path, reason);
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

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
  std::string path = link_folder_path();

  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(fmt::format("could not create the local link folder {}: {}", path,
                                  std::strerror(errno)));
  }

  // lstat first, so that a symbolic link is named as such and never followed.
  struct stat link_st{};
  if (::lstat(path.c_str(), &link_st) != 0) {
    return unexpected(
        fmt::format("could not examine the local link folder {}: {}", path, std::strerror(errno)));
  }
  if (S_ISLNK(link_st.st_mode)) return unexpected(refused(path, "it is a symbolic link"));
  if (!S_ISDIR(link_st.st_mode)) return unexpected(refused(path, "it is not a folder"));

  // Then open it without following links and judge what was opened, so a swap between the two
  // steps cannot slip through.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return unexpected(refused(path, "it changed while being checked"));
    }
    return unexpected(
        fmt::format("could not open the local link folder {}: {}", path, std::strerror(errno)));
  }
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) {
    return unexpected(
        fmt::format("could not examine the local link folder {}: {}", path, std::strerror(errno)));
  }
  if (st.st_dev != link_st.st_dev || st.st_ino != link_st.st_ino) {
    return unexpected(refused(path, "it changed while being checked"));
  }
  if (st.st_uid != ::geteuid()) {
    return unexpected(
        refused(path, fmt::format("it belongs to uid {}", static_cast<unsigned long>(st.st_uid))));
  }
  // Others able to write could have planted files in it: refuse. A folder others can merely read
  // or enter holds nothing foreign, so it is tightened in place.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
    return unexpected(refused(path, fmt::format("its mode is {}", mode_text(st.st_mode))));
  }
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(dir.get(), 0700) != 0) {
      return unexpected(refused(path, fmt::format("its mode is {}", mode_text(st.st_mode))));
    }
  }
  return path;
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
