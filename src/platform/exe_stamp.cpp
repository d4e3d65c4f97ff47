#include "platform/exe_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

namespace pellora::platform {

std::string exe_stamp() {
  // ELF files carry no link time; the file's own mtime and size serve the same purpose: a rebuild
  // is newer, and the same file compares equal.
  struct stat st{};
  if (::stat("/proc/self/exe", &st) != 0) return "0-0";
  auto mtime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  auto size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size));
  return fmt::format("{:08x}-{:08x}", mtime, size);
}

}  // namespace pellora::platform
