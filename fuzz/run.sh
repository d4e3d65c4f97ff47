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
status=0
for target in fuzz_ui_frame fuzz_keeper_frame fuzz_stream_filter fuzz_client_msg fuzz_replay_compact \
    fuzz_authorized_keys fuzz_certificate fuzz_pairing_window fuzz_overlay_frames fuzz_cwd_report \
    fuzz_device_request fuzz_tui_scan fuzz_notice_scan fuzz_host_replies; do
  work="$(mktemp -d)"
  cp -r "$root/fuzz/corpus/$target/." "$work/" 2>/dev/null || true
  echo "fuzz: $target for ${seconds}s"
  if ! (cd "$work" && "$build/$target" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=2048 -print_final_stats=0 "$work" > "$work/log" 2>&1); then
    echo "fuzz: $target failed"
    tail -n 60 "$work/log"
    status=1
  else
    grep -E '^(#[0-9]+.*DONE|Done)' "$work/log" | tail -n 1 || true
  fi
  rm -rf "$work"
done
exit $status
