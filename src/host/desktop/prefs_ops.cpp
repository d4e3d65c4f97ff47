#include "host/desktop/prefs_ops.h"

#include "host/core/host_core.h"
#include "host/desktop/store_backup.h"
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
    auto& ds = core.desktop_state;
    StoreBackup backup(ds);
    auto done = store(ds.store, patch);
    if (!done) {
      backup.restore(ds);
      return unexpected(done.error());
    }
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
