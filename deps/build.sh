#!/usr/bin/env bash
# Configures and builds the main tree in build/ (g++, Ninja, ccache when present): every target, or
# only the targets named as arguments. PELLORA_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ccache: paths relative to the checkout, so another checkout of the same sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Node.js for the web front end (deps/node.sh put it in place).
. "$root/deps/node_env.sh"
build="${PELLORA_BUILD_DIR:-$root/build}"
# The page first: the program's built-in resources and the test bridge serve build/web.
(cd "$root" && PELLORA_WEB_OUT="$build/web" npm run --silent build:web -- --logLevel warn)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
fi
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$build" -j "${PELLORA_JOBS:-$(nproc)}" "${targets[@]}"
