/*
 * Checks for a display and a session bus before the GTK shell is built, so that a machine without
 * them gets one line on stderr and exit code 1. The process's arguments go on to the shell when
 * both are there.
 */
#include "app/app_start.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/gtk_app.h"
#include "common/process_identity.h"
#include "host/lifecycle/host_launch.h"

namespace pellora::app {

namespace {

bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // With an error code, a path that is missing or cannot be looked at counts as no bus instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

Status<> app_start_check() {
  if (!state::desktop_display_available()) return unexpected("no display (DISPLAY and WAYLAND_DISPLAY are unset)");
  if (!session_bus_available()) return unexpected("no session bus (DBUS_SESSION_BUS_ADDRESS is unset)");
  return Ok{};
}

int app_run() {
  auto ready = app_start_check();
  if (ready) return gtk_app_run(state::process_arguments());
  fmt::print(stderr, "pellora: error while building Pellora: {}\n", ready.error());
  std::fflush(stderr);
  return 1;
}

}  // namespace pellora::app
