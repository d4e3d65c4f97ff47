#pragma once
// A copy of the stored values a setter may change, put back when the state file could not be
// saved, so that a failed save leaves the model, the windows and the next save as they were.
// Taken and restored under "desktop state".

#include <optional>
#include <vector>

#include "host/core/host_core.h"

namespace pellora::sessions {

struct StoreBackup {
  state::Settings settings;
  state::DesktopPrefs prefs;
  std::vector<state::Launcher> launchers;
  std::optional<state::WindowGeometry> geometry;

  explicit StoreBackup(const host::DesktopState& ds)
      : settings(ds.store.state.settings),
        prefs(ds.store.state.desktop_prefs),
        launchers(ds.store.state.launchers),
        geometry(ds.store.state.window_geometry) {}

  void restore(host::DesktopState& ds) {
    ds.store.state.settings = std::move(settings);
    ds.store.state.desktop_prefs = std::move(prefs);
    ds.store.state.launchers = std::move(launchers);
    ds.store.state.window_geometry = std::move(geometry);
  }
};

}  // namespace pellora::sessions
