/*
 * Keeps the process's single slot table and opens the start-up windows through it, while the
 * pinned project is written straight to the core's desktop state under its lock.
 */
#include "host/core/host_slots.h"

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/named_lock.h"

namespace pellora::state {

using host::HostCore;
using host::NamedGuard;

HostSlots& host_slots() {
  static HostSlots slots;
  return slots;
}

void state_pin_project(HostCore& core, const std::string& project_id) {
  NamedGuard guard(core.desktop_state_lock);
  auto& registry = core.desktop_state.windows;
  if (registry.pinned_project == project_id) return;
  registry.pinned_project = project_id;
  debug_log_echo("headless", fmt::format("pinned project {}", project_id));
}

void open_startup_windows(const std::shared_ptr<HostCore>& core, const std::string& project_id,
                          const std::vector<std::string>& project_ids) {
  const HostSlots& slots = host_slots();
  if (slots.ensure_project_window) {
    // A failure is only logged, so the quiet windows below are still assigned.
    if (auto shown = slots.ensure_project_window(core, project_id, true); !shown) {
      debug_log_echo("openwin",
                     fmt::format("no window at startup, continuing without one: {}", shown.error()));
    }
  }
  if (!slots.ensure_project_window_quiet) return;
  // The first entry is skipped by position, not by comparing it with project_id: for {A, B, C}
  // only B and C are assigned.
  for (std::size_t i = 1; i < project_ids.size(); ++i) {
    (void)slots.ensure_project_window_quiet(core, project_ids[i]);
  }
}

}  // namespace pellora::state
