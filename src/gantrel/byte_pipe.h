#pragma once
// The two-way copy between two stream sockets: each direction copies until its source ends, then
// half-closes its destination; when both have ended both are closed.

#include "platform/unique_fd.h"

namespace pellora::gantrel {

// Blocks until both directions have ended.
void pipe_both_ways(platform::UniqueFd a, platform::UniqueFd b);

}  // namespace pellora::gantrel
