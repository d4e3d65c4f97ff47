#!/usr/bin/env bash
# Installs what is missing, builds, and starts pellora with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/deps/install.sh"
"$root/deps/build.sh" >&2
if [ $# -eq 0 ]; then
  set -- --version
fi
exec "${PELLORA_BUILD_DIR:-$root/build}/pellora" "$@"
