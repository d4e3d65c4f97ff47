#pragma once
// Saved launchers: a named command run in one of the detected shells. Checking a draft, saving
// and deleting it under "desktop state", with the state broadcast after the lock is let go.

#include <string>

#include "host/records/shared_records.h"
#include "host/store/state_file.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::sessions {

inline constexpr std::size_t kLauncherNameMaxChars = 64;
inline constexpr std::size_t kLauncherCommandMaxChars = 2000;

// The launcher to store (empty id for a new one), name and command trimmed, or the first rule's
// error ("desktop state" held).
Expected<state::Launcher> launcher_validate(const host::DesktopState& ds,
                                            const state::LauncherDraft& draft);

// Checks and stores the draft; the saved launcher's id. A failed save changes nothing.
Expected<std::string> launchers_save(host::HostCore& core, const state::LauncherDraft& draft);

// Removes the launcher (an unknown id removes nothing); the default shell falls back when it was
// this launcher. A failed save changes nothing.
Status<> launchers_delete(host::HostCore& core, const std::string& launcher_id);

}  // namespace pellora::sessions
