#!/usr/bin/env bash
# Installs what is missing, checks the layering, builds everything, runs the fuzz targets briefly,
# then every test once: a test that fails fails the run (tests wait on the events they need, so
# a busy machine is no excuse).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/deps/install.sh"
. "$root/deps/node_env.sh"
# Includes run down the layers of docs/architecture.md only.
"$root/tools/check_layers"
# The page's types and unit tests (Vitest), before the build.
(cd "$root" && npm run --silent typecheck && npm run --silent test:web)
"$root/deps/build.sh"
"$root/fuzz/run.sh"
cd "${PELLORA_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300
