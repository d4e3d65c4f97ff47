#!/bin/sh
# with_chromium.sh ROOT SCRIPT: runs a Chromium test script of the checkout at ROOT, or skips
# (exit 77) before anything runs when Node.js, the installed npm packages or Chromium are missing.
root="$1"
shift
if ! command -v node >/dev/null 2>&1; then
  echo "panes: Node.js is not on PATH; skipping."
  exit 77
fi
if [ ! -f "$root/node_modules/playwright-core/package.json" ] || [ ! -f "$root/node_modules/vite/package.json" ]; then
  echo "panes: the npm packages are not installed (run deps/node.sh); skipping."
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "panes: /usr/bin/chromium is not installed; skipping."
  exit 77
fi
cd "$root" || exit 1
exec node "$@"
