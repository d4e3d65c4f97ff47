#pragma once
// What the desktop app needs before it builds its window shell: a display and a session bus.

#include "platform/expected.h"

namespace pellora::app {

// The reason the app cannot be built here, if any: no display (neither DISPLAY nor
// WAYLAND_DISPLAY), or no session bus (DBUS_SESSION_BUS_ADDRESS, else the bus socket in
// XDG_RUNTIME_DIR).
Status<> app_start_check();

// The desktop app's run: its exit code. Failures to build print
// "pellora: error while building Pellora: {reason}" and give 1.
int app_run();

}  // namespace pellora::app
