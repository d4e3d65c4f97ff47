#pragma once
// The host's one rule for a change to the stored state whose save fails: the values the change may
// touch are copied before it runs and put back when it fails, so that a failed save leaves the
// model, what windows and devices are shown, and the next save as they were.

#include <tuple>
#include <type_traits>
#include <utility>

#include "host/store/state_file.h"

namespace pellora::state {

// Runs `change`, which alters some of `parts` (references, as std::tie gives them) and saves, and
// returns what it returned: a Status or an Expected. When that is a failure (its save, or a check of
// its own before it changed anything) every part is first put back as it was before `change` ran.
// Only the named parts are put back; the caller holds whatever lock guards them.
template <class... T, class Change>
auto save_or_roll_back(std::tuple<T&...> parts, Change&& change) -> std::invoke_result_t<Change&> {
  std::tuple<T...> before(parts);
  auto result = change();
  if (!result) parts = std::move(before);
  return result;
}

// What the settings, preferences and launcher changes may touch: the settings, the desktop
// preferences, the launchers and the window geometry.
inline auto settings_parts(StoredState& st) {
  return std::tie(st.settings, st.desktop_prefs, st.launchers, st.window_geometry);
}

}  // namespace pellora::state
