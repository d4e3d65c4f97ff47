#pragma once
// The process's limit on open descriptors: raising the soft limit to the hard one, and telling a
// newly opened descriptor that took one of the last free numbers.

#include <sys/resource.h>

#include <cstddef>

#include "platform/expected.h"

namespace pellora::platform {

struct DescriptorLimits {
  rlim_t before = 0;
  rlim_t after = 0;
};

// Sets the soft RLIMIT_NOFILE to the hard one; the soft limit before and after.
Expected<DescriptorLimits> descriptor_limit_raise();

// Whether `fd`, just opened, lies within the last `reserve` numbers below the soft limit. The
// system hands out the lowest free number, so such a descriptor means that fewer than `reserve`
// descriptors are left for what must still open. Never true without a limit.
bool descriptor_in_reserve(int fd, std::size_t reserve);

}  // namespace pellora::platform
