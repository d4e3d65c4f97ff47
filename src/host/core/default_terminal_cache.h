#pragma once
// Forgetting the cached answer to "is Pellora the default terminal", so that the next state view
// asks the system again (after the setting changed).

namespace pellora::host {

struct HostCore;

void invalidate_default_terminal_cache(HostCore& core);

}  // namespace pellora::host
