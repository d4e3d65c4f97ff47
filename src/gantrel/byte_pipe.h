#pragma once
// The two-way copy between two stream sockets: each direction copies until its source ends, then
// half-closes its destination; when both have ended both are closed. A direction also ends when its
// destination is gone (reset, or closed by its owner), so a peer that closes without half-closing
// ends both directions instead of leaving the other one waiting for data that never comes.

#include "platform/unique_fd.h"

namespace pellora::gantrel {

// Blocks until both directions have ended.
void pipe_both_ways(platform::UniqueFd a, platform::UniqueFd b);

}  // namespace pellora::gantrel
