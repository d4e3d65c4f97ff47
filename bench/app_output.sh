#!/usr/bin/env bash
# The desktop app's page end to end, on Xvfb with a real host, keeper and bash: how fast session
# output reaches the page, and how long a key takes to come back to it as an echo; then the same
# host's keystroke round trip for the UI socket's stand-in app (keystroke_client), for the ratio.
#
#   bench/app_output.sh [BUILD_DIR] [MB] [KEYS]   (defaults: build 100 1000; needs BUILD_DIR/pellora
#                                                  and BUILD_DIR/bench/keystroke_client)
#
# - output: `cat` of an MB-megabyte text file typed into the app's pane; bytes/s = the file's bytes
#   over the time from the Return key to the page's count passing them (the page reports its
#   count every 250 ms, so the figure is good to about that much).
# - keys: `stty raw -echo; cat`, then KEYS keys typed 10 ms apart; p50 and p99 of the time from each
#   keydown in the page to the first output after it, over the page's last 1000 keys.
# - stand-in: with the app closed (one app links at a time), keystroke_client's host path on the
#   same host, KEYS keys one at a time.
# Runs itself under xvfb-run and dbus-run-session when there is no display.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
MB=${2:-100}
KEYS=${3:-1000}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$BUILD" "$MB" "$KEYS"
fi
PELLORA="$BUILD/pellora"
CLIENT="$BUILD/bench/keystroke_client"
for exe in "$PELLORA" "$CLIENT"; do
  [ -x "$exe" ] || { echo "no $exe: build the project first" >&2; exit 1; }
done
export LC_ALL=C.UTF-8

# shellcheck source=bench/scratch.sh
. "$ROOT/bench/scratch.sh"
scratch_start pellora-app-output
cp "$PELLORA" "$WORK/pellora"
PELLORA="$WORK/pellora"
base="$WORK/user"
mkdir -m 700 -p "$base/run" "$base/data/pellora" "$base/state" "$base/config" "$base/app" "$base/home"
printf '{\n  "dontAsk": true\n}' > "$base/data/pellora/client.json"
LOG="$base/run/pellora/pellora-sync.log"
now_ms() { date +%s%3N; }
# The last page report's value of KEY (bytes, keys, p50, p99, at).
report() {
  { grep -a 'page bytes=' "$LOG" 2>/dev/null || true; } | tail -1 | tr ' ' '\n' | sed -n "s/^$1=//p" | sed 's/ms$//'
}
wait_log() {  # wait_log TEXT SECONDS
  for _ in $(seq $(($2 * 20))); do grep -aq "$1" "$LOG" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$1' in the sync log" >&2
  return 1
}

echo "load before: $(uptime)"
env -i XDG_RUNTIME_DIR="$base/run" XDG_DATA_HOME="$base/data" XDG_STATE_HOME="$base/state" \
  XDG_CONFIG_HOME="$base/config" PELLORA_DATA_DIR="$base/app" HOME="$base/home" PATH=/usr/bin:/bin \
  SHELL=/bin/bash LANG=C.UTF-8 DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" PELLORA_SYNC_DEBUG=1 \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
  "$PELLORA" --keep-environment < /dev/null > "$WORK/app.out" 2>&1 &
APP=$!
wait_log "page pane label=" 120
WINDOW=$(xdotool search --onlyvisible --name '^.+ .+ Pellora$' | head -1)
xdotool windowfocus --sync "$WINDOW"

# ---- output ----
FILE="$WORK/out.txt"
head -c $((MB * 1000000)) < <(yes 'the quick brown fox jumps over the lazy dog, 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ') \
  > "$FILE"
xdotool type --delay 10 "cat $FILE"
sleep 1  # the typed command's echo settles into the page's count
before=$(report bytes)
start=$(now_ms)
xdotool key Return
target=$((before + MB * 1000000))
for _ in $(seq 6000); do
  b=$(report bytes)
  [ -n "$b" ] && [ "$b" -ge "$target" ] && break
  sleep 0.1
done
end=$(report at)
bytes=$(report bytes)
[ "$bytes" -ge "$target" ] || { echo "the page saw $bytes of $target bytes" >&2; exit 1; }
OUT_BPS=$(awk -v b=$((MB * 1000000)) -v ms=$((end - start)) 'BEGIN { printf "%.0f", b / (ms / 1000) }')
echo "output: $((MB * 1000000)) bytes in $((end - start)) ms: $OUT_BPS bytes/s"

# ---- keys ----
xdotool type --delay 10 'stty raw -echo; cat'
xdotool key Return
sleep 1
keys0=$(report keys)
keys=$(head -c "$KEYS" < <(tr -dc 'a-z' < /dev/urandom))
xdotool type --delay 10 "$keys"
for _ in $(seq 1200); do
  k=$(report keys)
  [ "$k" -ge $((keys0 + KEYS)) ] && break
  sleep 0.1
done
APP_P50=$(report p50)
APP_P99=$(report p99)
echo "page keys: $((k - keys0)) echoed, p50 $APP_P50 ms, p99 $APP_P99 ms"

# ---- the stand-in on the same host ----
kill "$APP"
wait "$APP" 2> /dev/null || true
read -r _ S50 S99 _ _ < <(env XDG_RUNTIME_DIR="$base/run" XDG_DATA_HOME="$base/data" \
  XDG_STATE_HOME="$base/state" XDG_CONFIG_HOME="$base/config" PELLORA_DATA_DIR="$base/app" HOME="$base/home" \
  "$CLIENT" host "$KEYS" 10 "$base/run/pellora/pellora-ui-$(id -u)" "$PELLORA")
echo "stand-in keys: p50 $S50 µs, p99 $S99 µs"
echo "load after: $(uptime)"
awk -v a="$APP_P50" -v b="$APP_P99" -v c="$S50" -v d="$S99" 'BEGIN {
  printf "page/stand-in: p50 %.1fx, p99 %.1fx\n", a * 1000 / c, b * 1000 / d }'
