#!/usr/bin/env bash
# Installs what is missing, builds everything, runs the fuzz targets briefly, then every test
# (a test that fails is run once more: these start real shells, hosts and keepers on a busy machine).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/deps/install.sh"
"$root/deps/build.sh"
"$root/fuzz/run.sh"
cd "${PELLORA_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
