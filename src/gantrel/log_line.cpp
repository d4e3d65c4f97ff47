#include "gantrel/log_line.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/debug_log.h"

namespace pellora::gantrel {

std::string log_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void log_line(std::string_view text) {
  std::string line = log_stamp();
  line += ' ';
  state::debug_escape_append(line, text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void fatal(std::string_view text) {
  log_line(text);
  std::_Exit(1);
}

}  // namespace pellora::gantrel
