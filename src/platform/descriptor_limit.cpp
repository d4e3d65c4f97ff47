/*
 * Works on RLIMIT_NOFILE: one function lifts the soft limit to the hard one, which needs no
 * privilege, and the other judges a descriptor number against the soft limit in force at that
 * moment.
 */
#include "platform/descriptor_limit.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace pellora::platform {

Expected<DescriptorLimits> descriptor_limit_raise() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return unexpected(fmt::format("could not read the descriptor limit: {}", std::strerror(errno)));
  }
  DescriptorLimits result{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return unexpected(fmt::format("could not raise the descriptor limit to {}: {}", limit.rlim_max,
                                  std::strerror(errno)));
  }
  result.after = limit.rlim_cur;
  return result;
}

bool descriptor_in_reserve(int fd, std::size_t reserve) {
  rlimit limit{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const auto number = static_cast<rlim_t>(fd);
  // With a soft limit of 1024 and a reserve of 16, descriptor 1008 counts and 1007 does not.
  // Subtracting instead would wrap when the reserve exceeds the limit.
  return number + reserve >= limit.rlim_cur;
}

}  // namespace pellora::platform
