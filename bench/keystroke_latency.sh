#!/usr/bin/env bash
# A keystroke's round trip, one key at a time: a raw PTY, the keeper alone, tmux in control mode and
# the whole host road through the UI socket, in one run, side by side.
#
#   bench/keystroke_latency.sh [BUILD_DIR] [KEYS] [WARM]   (defaults: build 500 10; needs
#                                                     BUILD_DIR/pellora and BUILD_DIR/bench/keystroke_client)
#
# Each path runs `stty raw -echo; printf READY; exec cat` on an 80x24 console; after WARM keys, KEYS
# keys are timed, each sent once the echo of the one before has come back:
# - raw:    forkpty, write the master, read the echo;
# - keeper: a keeper on private folders, a kind-2 input frame in, the kind-2 echo frame out;
# - tmux:   `tmux -C new-session`, `send-keys -l` in, `%output` out (skipped without tmux);
# - host:   `pellora --host` on private folders; the stand-in app calls write_session and reads the
#           echo's data frame (UI pipe, desktop ops, keeper link, keeper, PTY, road, pump, UI writer).
# Then a second host runs with PELLORA_LATENCY_TRACE on, and the hops of 100 echoes are printed as
# the median time of each hop since the key was sent.
# The load average is printed before and after: compare runs made under the same load.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
KEYS=${2:-500}
WARM=${3:-10}
TRACE_KEYS=100
PELLORA="$BUILD/pellora"
CLIENT="$BUILD/bench/keystroke_client"
for exe in "$PELLORA" "$CLIENT"; do
  [ -x "$exe" ] || { echo "no $exe: build the project first" >&2; exit 1; }
done

# shellcheck source=bench/scratch.sh
. "$ROOT/bench/scratch.sh"
scratch_start pellora-keystroke
# The programs run from inside the scratch folder, so that its clean-up ends every copy it started.
cp "$PELLORA" "$WORK/pellora"
PELLORA="$WORK/pellora"

echo "load before: $(uptime)"

# Private folders for one pellora process tree: prints the env assignments.
folders() {
  local base="$WORK/$1"
  mkdir -m 700 -p "$base/run" "$base/data" "$base/state" "$base/config" "$base/app" "$base/home"
  echo XDG_RUNTIME_DIR="$base/run" XDG_DATA_HOME="$base/data" XDG_STATE_HOME="$base/state" \
    XDG_CONFIG_HOME="$base/config" PELLORA_DATA_DIR="$base/app" HOME="$base/home" \
    PATH=/usr/bin:/bin SHELL=/bin/sh TERM=xterm-256color LANG=C.UTF-8
}

wait_socket() {
  for _ in $(seq 600); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "no socket $1" >&2
  return 1
}

declare -A P50 P99
run_path() {
  local name=$1 line
  shift
  line=$("$@") || { echo "$name: the runner failed" >&2; return 1; }
  read -r _ p50 p99 mean max <<< "$line"
  P50[$name]=$p50
  P99[$name]=$p99
  echo "$name: p50 $p50 µs, p99 $p99 µs, mean $mean µs, max $max µs" >&2
}

# ---- raw PTY ----
run_path raw "$CLIENT" raw "$KEYS" "$WARM"

# ---- keeper alone ----
# shellcheck disable=SC2046
env -i $(folders keeper) "$PELLORA" --terminal-keeper < /dev/null > "$WORK/keeper.out" 2>&1 &
disown $!
wait_socket "$WORK/keeper/run/pellora/pellora-pty-$(id -u)"
run_path keeper "$CLIENT" keeper "$KEYS" "$WARM" "$WORK/keeper/run/pellora/pellora-pty-$(id -u)"

# ---- tmux control mode ----
if command -v tmux > /dev/null; then
  # shellcheck disable=SC2046
  run_path tmux env -i $(folders tmux) TMUX_TMPDIR="$WORK/tmux/run" "$CLIENT" tmux "$KEYS" "$WARM"
else
  echo "tmux is not installed: its path is skipped" >&2
fi

# ---- whole host road ----
start_host() {  # start_host NAME [EXTRA_ENV...]
  local name=$1
  shift
  # shellcheck disable=SC2046
  env -i $(folders "$name") "$@" "$PELLORA" --host --keep-environment < /dev/null \
    > "$WORK/$name.out" 2>&1 &
  disown $!
  wait_socket "$WORK/$name/run/pellora/pellora-ui-$(id -u)"
}
start_host host
run_path host "$CLIENT" host "$KEYS" "$WARM" "$WORK/host/run/pellora/pellora-ui-$(id -u)" "$PELLORA"

echo "load after: $(uptime)"

# ---- the table ----
echo
echo "keys: $KEYS timed after $WARM warm-up keys, one at a time"
printf '%-8s %10s %10s %10s %10s\n' path "p50 µs" "p99 µs" "p50/raw" "p99/raw"
for name in raw keeper tmux host; do
  [ -n "${P50[$name]:-}" ] || continue
  awk -v n="$name" -v a="${P50[$name]}" -v b="${P99[$name]}" -v ra="${P50[raw]}" -v rb="${P99[raw]}" \
    'BEGIN { printf "%-8s %10.1f %10.1f %9.2fx %9.2fx\n", n, a, b, a / ra, b / rb }'
done
awk -v kp="${P50[keeper]}" -v kq="${P99[keeper]}" -v rp="${P50[raw]}" -v rq="${P99[raw]}" \
    -v hp="${P50[host]}" -v hq="${P99[host]}" 'BEGIN {
  printf "keeper: p50 %.2fx raw (target <= 1.5x), p99 %.2fx raw (target <= 2x)\n", kp / rp, kq / rq
  printf "host:   p50 %.0f µs (target <= 1500 + 2 x keeper p50 = %.0f µs), p99 %.0f µs (target <= 3000 µs)\n",
         hp, 1500 + 2 * kp, hq
}'

# ---- one echo's hops ----
TRACE="$WORK/trace.txt"
: > "$TRACE"
start_host traced PELLORA_LATENCY_TRACE="$TRACE"
PELLORA_LATENCY_TRACE="$TRACE" "$CLIENT" host "$TRACE_KEYS" "$WARM" \
  "$WORK/traced/run/pellora/pellora-ui-$(id -u)" "$PELLORA" > /dev/null
echo
echo "hops of one echo (median over $TRACE_KEYS traced keys of each mark's time since the key was sent, and the step from the one above):"
python3 - "$TRACE" <<'PY'
import sys
from statistics import median
# The hops in the order a key and its echo pass them; each is taken as its first mark after the
# mark of the hop before it (other traffic, a broadcast say, marks hops too), less 100 µs: a mark
# is written just after its step, so the next process may mark first.
ORDER = ["host.ui_read", "host.op_write_session", "host.input_to_link", "host.link_written",
         "keeper.input_read", "keeper.pty_written", "keeper.pty_read", "keeper.output_written",
         "host.link_read", "host.merge_first", "host.pump", "host.ui_written", "client.echo"]
marks = sorted((int(ns), hop) for ns, _, hop in (line.split() for line in open(sys.argv[1])))
keys = []
for ns, hop in marks:
    if hop == "client.send":
        keys.append([(ns, hop)])
    elif keys:
        keys[-1].append((ns, hop))
at = {hop: [] for hop in ORDER}
for key in keys:
    t0, prev = key[0][0], key[0][0]
    for hop in ORDER:
        hit = next((ns for ns, h in key if h == hop and ns >= max(t0, prev - 100_000)), None)
        if hit is None:
            continue
        at[hop].append((hit - t0) / 1000)
        prev = max(prev, hit)
before = 0.0
for hop in ORDER:
    if not at[hop]:
        continue
    m = median(at[hop])
    print(f"{m:10.1f} µs  {m - before:+9.1f}  {hop}  ({len(at[hop])} of {len(keys)} keys)")
    before = m
PY
