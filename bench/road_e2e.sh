#!/usr/bin/env bash
# The whole output road against a bare PTY: bytes per second of `cat` of a 200 MB text file.
#
#   bench/road_e2e.sh [BUILD_DIR]     (default: build; needs BUILD_DIR/pellora and
#                                      BUILD_DIR/bench/road_e2e_client built)
#
# Two runners, interleaved over three rounds in the same run, on a 200x50 console; the median time
# of each counts:
# - raw:  forkpty, `cat FILE` on the slave, the master read to EIO;
# - road: a host core starts a real keeper (the built program, on private folders), creates
#         `cat FILE` as a keeper session, and its reader, merge, filter and pump deliver the output
#         to a window on a counting link; timed from the spawn request to the last byte delivered.
# Prints the bytes each runner saw, bytes/s of each (file bytes over the median time) and the
# road/raw ratio.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PELLORA="$BUILD/pellora"
CLIENT="$BUILD/bench/road_e2e_client"
for exe in "$PELLORA" "$CLIENT"; do
  [ -x "$exe" ] || { echo "no $exe: build the project first" >&2; exit 1; }
done

ROUNDS=3
COLS=200
ROWS=50
FILE_MB=200

# shellcheck source=bench/scratch.sh
. "$ROOT/bench/scratch.sh"
scratch_start pellora-road-e2e

# ---- the file: plain lines of words ----

FILE="$WORK/output.txt"
echo "generating $FILE_MB MB of text" >&2
perl -e '
  my @words = qw(keeper session console grid ring output replay prompt shell build merge
                 filter pump window device offset frame journal);
  my $seed = 12345;
  sub rnd { $seed = ($seed * 1103515245 + 12345) % 2147483648; return $seed % $_[0]; }
  my $block = "";
  while (length($block) < 1_000_000) {
    my $n = 6 + rnd(14);
    $block .= join(" ", map { $words[rnd(scalar @words)] } 1 .. $n) . "\n";
  }
  print $block;
' > "$WORK/block.txt"
target=$((FILE_MB * 1000 * 1000))
: > "$FILE"
while [ "$(stat -c %s "$FILE")" -lt "$target" ]; do cat "$WORK/block.txt" >> "$FILE"; done
truncate -s "$target" "$FILE"
FILE_BYTES=$(stat -c %s "$FILE")

mkdir -m 700 "$WORK/run" "$WORK/data" "$WORK/home"
client_env=(env -i XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data" HOME="$WORK/home"
            PATH=/usr/bin:/bin)

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

raw_times=()
road_times=()
for round in $(seq "$ROUNDS"); do
  read -r bytes secs < <("${client_env[@]}" "$CLIENT" raw "$FILE" "$COLS" "$ROWS")
  raw_times+=("$secs")
  echo "round $round: raw  $secs s, $bytes bytes read" >&2
  read -r bytes secs < <("${client_env[@]}" "$CLIENT" road "$PELLORA" "$FILE" "$COLS" "$ROWS")
  road_times+=("$secs")
  echo "round $round: road $secs s, $bytes bytes delivered" >&2
  kill_work_processes
done

raw_s=$(median "${raw_times[@]}")
road_s=$(median "${road_times[@]}")
rate() { awk -v b="$FILE_BYTES" -v s="$1" 'BEGIN { printf "%.0f", b / s }'; }
echo "file: $FILE_BYTES bytes, $ROUNDS rounds each, console ${COLS}x${ROWS}, median times"
echo "raw:  $raw_s s  $(rate "$raw_s") bytes/s"
echo "road: $road_s s  $(rate "$road_s") bytes/s"
awk -v r="$raw_s" -v d="$road_s" 'BEGIN { printf "road/raw bytes/s: %.3f\n", r / d }'
