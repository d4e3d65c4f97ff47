/*
 * Applies a preference patch under the state lock and broadcasts once the lock is released. Both
 * entry points share one path and differ only in the store function they pass, which reports
 * whether anything changed.
 */
#include "host/desktop/prefs_ops.h"

#include "host/core/host_core.h"
#include "host/store/save_rollback.h"
#include "host/store/state_mutations.h"

namespace pellora::sessions {

using host::HostCore;
using host::NamedGuard;

namespace {

Status<> apply(HostCore& core, const state::DesktopPrefsPatch& patch,
               Expected<bool> (*store)(state::StateStore&, const state::DesktopPrefsPatch&)) {
  bool changed = false;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& kept = core.desktop_state.store;
    // The rollback covers the settings parts and ends before the lock goes, so no other holder
    // sees a half-applied patch.
    auto done = state::save_or_roll_back(state::settings_parts(kept.state),
                                         [&] { return store(kept, patch); });
    if (!done) return unexpected(done.error());
    changed = *done;
  }
  if (changed) core.road.broadcast_desktop_state(core);
  return Ok{};
}

}  // namespace

Status<> set_desktop_prefs(HostCore& core, const state::DesktopPrefsPatch& patch) {
  return apply(core, patch, state::store_apply_desktop_prefs);
}

Status<> migrate_desktop_prefs(HostCore& core, const state::DesktopPrefsPatch& patch) {
  return apply(core, patch, state::store_migrate_desktop_prefs);
}

}  // namespace pellora::sessions
