#!/bin/sh
# with_node.sh ROOT SCRIPT ARGS...: runs a Node.js test script of the checkout at ROOT, or skips
# (exit 77) before anything runs when Node.js or the installed npm packages are missing.
root="$1"
shift
if ! command -v node >/dev/null 2>&1; then
  echo "replay: Node.js is not on PATH; skipping."
  exit 77
fi
if [ ! -f "$root/node_modules/@xterm/headless/package.json" ]; then
  echo "replay: the npm packages are not installed (run deps/node.sh); skipping."
  exit 77
fi
exec node "$@"
