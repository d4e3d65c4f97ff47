/*
 * Reads the dark preference from the portal or GSettings and passes the watched and polled
 * readings through system_theme_store, where the exchange lets only a changed value reach the log
 * and the desktop broadcast.
 */
#include "host/view/theme_watch.h"

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/records/host_helpers.h"
#include "platform/system_theme.h"

namespace pellora::host {

bool system_theme_read() {
  if (auto portal = system_theme_initial()) return *portal;
  return platform::gsettings_prefers_dark();
}

bool system_theme_store(HostCore& core, bool dark) {
  const bool before = core.system_prefers_dark.exchange(dark);
  if (before == dark) return false;
  if (state::sync_debug_enabled()) {
    state::debug_log("theme", fmt::format("system theme changed dark={}", dark));
  }
  core.road.broadcast_desktop_state(core);
  return true;
}

void SystemThemeWatch::tick(HostCore& core) {
  // Set before the watch starts, because portal_theme_watch can hold this tick for a long time.
  // Once it returns, or when there is no bus address, the same tick goes on to GSettings, and the
  // watch is not started again.
  if (!polling_) {
    polling_ = true;
    if (auto address = session_bus_address()) {
      (void)platform::portal_theme_watch(*address, [&core](std::optional<bool> reading) {
        system_theme_store(core, reading ? *reading : platform::gsettings_prefers_dark());
      });
    }
  }
  system_theme_store(core, platform::gsettings_prefers_dark());
}

}  // namespace pellora::host
