#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan) and runs each for FUZZ_SECONDS (default 10),
# seeded from fuzz/corpus/<target>. Any crash or sanitizer report fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ccache: paths relative to the checkout, so another checkout of the same sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
build="${PELLORA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-10}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPELLORA_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "${PELLORA_JOBS:-$(nproc)}"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
targets=(fuzz_ui_frame fuzz_keeper_frame fuzz_stream_filter fuzz_client_msg fuzz_replay_compact
  fuzz_authorized_keys fuzz_certificate fuzz_pairing_window fuzz_overlay_frames fuzz_cwd_report
  fuzz_device_request fuzz_tui_scan fuzz_notice_scan fuzz_host_replies)
# Each target runs on one core for its time: as many run at once as there are cores.
jobs="${PELLORA_JOBS:-$(nproc)}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

# run_one TARGET: fuzzes it in a folder of its own; its log and verdict go to $results.
run_one() {
  local target="$1" work
  work="$(mktemp -d)"
  cp -r "$root/fuzz/corpus/$target/." "$work/" 2>/dev/null || true
  if (cd "$work" && "$build/$target" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=2048 -print_final_stats=0 "$work" > "$work/log" 2>&1); then
    grep -E '^(#[0-9]+.*DONE|Done)' "$work/log" | tail -n 1 > "$results/$target.ok" || true
  else
    tail -n 60 "$work/log" > "$results/$target.failed"
  fi
  rm -rf "$work"
}

echo "fuzz: ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  if [ -f "$results/$target.ok" ]; then
    echo "fuzz: $target: $(cat "$results/$target.ok")"
  else
    echo "fuzz: $target failed"
    cat "$results/$target.failed" 2>/dev/null || true
    status=1
  fi
done
exit $status
