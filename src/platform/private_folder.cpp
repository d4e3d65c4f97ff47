#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace pellora::platform {
namespace {

std::string refused(std::string_view what, const std::string& path, const std::string& reason) {
  return fmt::format("the {} {} is not private ({})", what, path, reason);
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The folder part of `path` ("." for a bare name, "/" for a name right under the root).
std::string parent_of(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

}  // namespace

Expected<std::string> private_folder_ensure(const std::string& path, std::string_view what) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(fmt::format("could not create the {} {}: {}", what, path, std::strerror(errno)));
  }

  // lstat first, so that a symbolic link is named as such and never followed.
  struct stat link_st{};
  if (::lstat(path.c_str(), &link_st) != 0) {
    return unexpected(fmt::format("could not examine the {} {}: {}", what, path, std::strerror(errno)));
  }
  if (S_ISLNK(link_st.st_mode)) return unexpected(refused(what, path, "it is a symbolic link"));
  if (!S_ISDIR(link_st.st_mode)) return unexpected(refused(what, path, "it is not a folder"));

  // Then open it without following links and judge what was opened, so a swap between the two
  // steps cannot slip through.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return unexpected(refused(what, path, "it changed while being checked"));
    }
    return unexpected(fmt::format("could not open the {} {}: {}", what, path, std::strerror(errno)));
  }
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) {
    return unexpected(fmt::format("could not examine the {} {}: {}", what, path, std::strerror(errno)));
  }
  if (st.st_dev != link_st.st_dev || st.st_ino != link_st.st_ino) {
    return unexpected(refused(what, path, "it changed while being checked"));
  }
  if (st.st_uid != ::geteuid()) {
    return unexpected(
        refused(what, path, fmt::format("it belongs to uid {}", static_cast<unsigned long>(st.st_uid))));
  }
  // Others able to write could have planted files in it: refuse. A folder others can merely read
  // or enter holds nothing foreign, so it is tightened in place.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
    return unexpected(refused(what, path, fmt::format("its mode is {}", mode_text(st.st_mode))));
  }
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(dir.get(), 0700) != 0) {
      return unexpected(refused(what, path, fmt::format("its mode is {}", mode_text(st.st_mode))));
    }
  }
  return path;
}

Status<> parent_folders_check(const std::string& path, std::string_view what) {
  char resolved[PATH_MAX];
  if (::realpath(parent_of(path).c_str(), resolved) == nullptr) {
    return unexpected(fmt::format("could not create the {} {}: {}", what, path, std::strerror(errno)));
  }
  const uid_t me = ::geteuid();
  std::string folder = resolved;
  for (;;) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) {
      return unexpected(fmt::format("could not examine the folder {} above the {} {}: {}", folder, what, path,
                                    std::strerror(errno)));
    }
    // Whoever may write to a parent can rename or replace what lies in it; a sticky parent lets
    // each user rename only their own entries.
    if (st.st_uid != 0 && st.st_uid != me) {
      return unexpected(refused(what, path,
                                fmt::format("its parent {} belongs to uid {}", folder,
                                            static_cast<unsigned long>(st.st_uid))));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return unexpected(refused(
          what, path,
          fmt::format("its parent {} can be written by others and is not sticky (mode {})", folder,
                      mode_text(st.st_mode))));
    }
    if (folder == "/") break;
    folder = parent_of(folder);
  }
  return Ok{};
}

}  // namespace pellora::platform
