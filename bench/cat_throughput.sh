#!/usr/bin/env bash
# `cat` of a text file through the whole host road and the UI socket, against a raw PTY read by the
# same client: bytes per second of each and their ratio.
#
#   bench/cat_throughput.sh [BUILD_DIR] [MB] [PELLORA_EXE]   (defaults: build 100 BUILD_DIR/pellora;
#                                         needs BUILD_DIR/bench/keystroke_client; PELLORA_EXE names
#                                         another build of the program to measure, an older one say)
#
# Two runners, interleaved over three rounds in one run, on a 200x50 console; the median time of
# each counts:
# - raw:  forkpty, `cat FILE` on the slave, the master read in 64 KiB reads to EIO;
# - host: `pellora --host` on private folders (with its keeper); the stand-in app creates a shell
#         session, types `cat FILE; printf CATDONE` and reads the UI socket in 64 KiB reads,
#         counting the session's data frames until the mark; timed from the call to the mark.
# The load average is printed before and after: compare runs made under the same load.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
FILE_MB=${2:-100}
PELLORA=${3:-$BUILD/pellora}
CLIENT="$BUILD/bench/keystroke_client"
for exe in "$PELLORA" "$CLIENT"; do
  [ -x "$exe" ] || { echo "no $exe: build the project first" >&2; exit 1; }
done
ROUNDS=3

# shellcheck source=bench/scratch.sh
. "$ROOT/bench/scratch.sh"
scratch_start pellora-cat-throughput
# The program runs from inside the scratch folder, so that its clean-up ends every copy it started.
cp "$PELLORA" "$WORK/pellora"
PELLORA="$WORK/pellora"

# ---- the file: plain lines of words ----
FILE="$WORK/output.txt"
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

base="$WORK/host"
mkdir -m 700 -p "$base/run" "$base/data" "$base/state" "$base/config" "$base/app" "$base/home"
host_env=(env -i XDG_RUNTIME_DIR="$base/run" XDG_DATA_HOME="$base/data" XDG_STATE_HOME="$base/state"
          XDG_CONFIG_HOME="$base/config" PELLORA_DATA_DIR="$base/app" HOME="$base/home"
          PATH=/usr/bin:/bin SHELL=/bin/sh TERM=xterm-256color LANG=C.UTF-8)
SOCKET="$base/run/pellora/pellora-ui-$(id -u)"

echo "load before: $(uptime)"
"${host_env[@]}" "$PELLORA" --host --keep-environment < /dev/null > "$WORK/host.out" 2>&1 &
disown $!
for _ in $(seq 600); do [ -S "$SOCKET" ] && break; sleep 0.05; done
[ -S "$SOCKET" ] || { echo "no socket $SOCKET" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

raw_times=()
host_times=()
for round in $(seq "$ROUNDS"); do
  read -r bytes secs < <("$CLIENT" raw-cat "$FILE")
  raw_times+=("$secs")
  echo "round $round: raw  $secs s, $bytes bytes read" >&2
  # One app links at a time: each round's app has left before the next links.
  read -r bytes secs < <("${host_env[@]}" "$CLIENT" host-cat "$FILE" "$SOCKET" "$PELLORA")
  host_times+=("$secs")
  echo "round $round: host $secs s, $bytes bytes of session text" >&2
done
echo "load after: $(uptime)"

raw_s=$(median "${raw_times[@]}")
host_s=$(median "${host_times[@]}")
rate() { awk -v b="$FILE_BYTES" -v s="$1" 'BEGIN { printf "%.0f", b / s }'; }
echo "file: $FILE_BYTES bytes, $ROUNDS rounds each, console 200x50, median times"
echo "raw:  $raw_s s  $(rate "$raw_s") bytes/s"
echo "host: $host_s s  $(rate "$host_s") bytes/s"
awk -v r="$raw_s" -v h="$host_s" 'BEGIN { printf "host/raw bytes/s: %.3f\n", r / h }'
