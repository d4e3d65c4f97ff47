#!/usr/bin/env bash
# The resume of a full keeper against a bare keeper-protocol client: 20 sessions whose rings are
# full (each `cat` of about 6 MiB of recorded `ls -laR --color=always` output, more than the 4 MiB
# a ring keeps), then, in the same run, a bare client that attaches every session and reads its
# replay, and `pellora --host` timed from its start to its last "restored id=" line.
#
#   bench/resume.sh [BUILD_DIR] [SESSIONS]   (default: build, 20; needs BUILD_DIR/pellora and
#                                             BUILD_DIR/bench/resume_bench_client built)
#
# Everything runs on private folders under a scratch folder, which is removed at the end together
# with every process that runs from inside it.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
SESSIONS=${2:-20}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PELLORA="$BUILD/pellora"
CLIENT="$BUILD/bench/resume_bench_client"
for exe in "$PELLORA" "$CLIENT"; do
  [ -x "$exe" ] || { echo "no $exe: build the project first" >&2; exit 1; }
done

# shellcheck source=bench/scratch.sh
. "$ROOT/bench/scratch.sh"
scratch_start pellora-resume-bench

mkdir -m 700 "$WORK/run"
mkdir -p "$WORK/data" "$WORK/state" "$WORK/config" "$WORK/appdata" "$WORK/home"
export XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data" XDG_STATE_HOME="$WORK/state" \
  XDG_CONFIG_HOME="$WORK/config" PELLORA_DATA_DIR="$WORK/appdata" HOME="$WORK/home" \
  PELLORA_SYNC_DEBUG=1 PATH=/usr/bin:/bin

# Recorded real output: colours, long lines, many short writes' worth of text.
FILE="$WORK/recorded.txt"
ls -laR --color=always /usr/share /usr/lib /usr/include 2>/dev/null | head -c 6291456 > "$FILE" || true
echo "recorded output: $(stat -c %s "$FILE") bytes, $SESSIONS sessions" >&2

"$CLIENT" "$PELLORA" "$SESSIONS" "$FILE"
