#include "gantrel/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "gantrel/log_line.h"

namespace pellora::gantrel {

void write_json(const std::string& path, std::string_view json) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log_line(fmt::format("gantrel: could not write {}: {}", name, std::strerror(errno)));
    return;
  }
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < json.size()) {
    ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      log_line(fmt::format("gantrel: could not write {}: {}", name, std::strerror(err)));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    log_line(fmt::format("gantrel: could not write {}: {}", name, std::strerror(errno)));
    return;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    log_line(fmt::format("gantrel: could not publish {}: {}", name, std::strerror(errno)));
  }
}

}  // namespace pellora::gantrel
