#!/usr/bin/env bash
# Runs a test program on a private X display and session bus when xvfb-run and dbus-run-session are
# installed; otherwise runs it as it is, and its own probe skips what needs them.
# -noreset: by default the server resets each time its last client leaves, and a client connecting
# meanwhile is dropped; the tests' X tools come and go while the app opens its display.
set -euo pipefail
if command -v xvfb-run >/dev/null 2>&1 && command -v dbus-run-session >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- "$@"
fi
exec "$@"
