/*
 * Drops the cached answer under its lock, so the next default_terminal_cached call probes again.
 */
#include "host/core/default_terminal_cache.h"

#include "host/core/host_core.h"

namespace pellora::host {

void invalidate_default_terminal_cache(HostCore& core) {
  NamedGuard guard(core.default_terminal_cache_lock);
  core.default_terminal_cache.answer.reset();
}

}  // namespace pellora::host
