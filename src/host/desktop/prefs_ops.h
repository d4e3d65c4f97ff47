#pragma once
// The desktop app's own preferences: a patch set from a window, and the one-time import of what the
// front end kept before. A failed check or save changes nothing; an unchanged result saves and
// broadcasts nothing.

#include "host/records/prefs_patch.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

Status<> set_desktop_prefs(host::HostCore& core, const state::DesktopPrefsPatch& patch);
Status<> migrate_desktop_prefs(host::HostCore& core, const state::DesktopPrefsPatch& patch);

}  // namespace pellora::sessions
