#!/usr/bin/env bash
# Installs what is missing, builds, and starts pellora: with no arguments the desktop app where there
# is a display (DISPLAY or WAYLAND_DISPLAY), else the background host; with arguments
# `pellora <arguments>`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/deps/install.sh"
# Only the programs (and the page they carry); ./test.sh builds the tests and benchmarks.
"$root/deps/build.sh" pellora gantrel lumbrel >&2
exe="${PELLORA_BUILD_DIR:-$root/build}/pellora"
if [ $# -eq 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  # The desktop app finds or starts the host itself.
  exec "$exe"
fi
if [ $# -eq 0 ]; then
  # The host restarts itself, detached, in the user's login environment and this start returns.
  "$exe" --host
  echo "pellora: the background host is running; its log is headless.log under \${XDG_STATE_HOME:-~/.local/state}/pellora/logs"
  exit 0
fi
exec "$exe" "$@"
