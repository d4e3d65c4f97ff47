#!/usr/bin/env bash
# Installs what is missing, checks the layering, builds everything, runs the fuzz targets briefly,
# then every test once: a test that fails fails the run (tests wait on the events they need, so
# a busy machine is no excuse). At the end it says how long each step took and how many compiles
# ccache answered.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

started=$(date +%s)
step_started=$started
times=()
# step NAME: closes the step that ran since the last call under that name.
step() {
  local now
  now=$(date +%s)
  times+=("$1 $((now - step_started))s")
  step_started=$now
}
# ccache's compile counters (hits and misses), to tell this run's share at the end.
ccache_counts() {
  command -v ccache >/dev/null 2>&1 || { echo "0 0"; return; }
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
    $1 == "cache_miss" { miss += $2 }
    END { print hit + 0, miss + 0 }'
}
summary() {
  local status=$? hits misses
  read -r hits misses < <(ccache_counts)
  hits=$((hits - hits_before))
  misses=$((misses - misses_before))
  local compiles=$((hits + misses))
  local rate="-"
  [ "$compiles" -eq 0 ] || rate="$((100 * hits / compiles))%"
  echo "test.sh: ${times[*]:-}; total $(($(date +%s) - started))s; ccache answered $hits of $compiles compiles ($rate)"
  exit "$status"
}

"$root/deps/install.sh"
. "$root/deps/node_env.sh"
read -r hits_before misses_before < <(ccache_counts)
trap summary EXIT
step set-up
# Includes run down the layers of docs/architecture.md only.
"$root/tools/check_layers"
# The page's types and unit tests (Vitest), before the build.
(cd "$root" && npm run --silent typecheck && npm run --silent test:web)
step page-checks
"$root/deps/build.sh"
step build
"$root/fuzz/run.sh"
step fuzz
cd "${PELLORA_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300
step tests
