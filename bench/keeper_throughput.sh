#!/usr/bin/env bash
# Throughput of the terminal keeper against a bare PTY and against tmux.
#
#   bench/keeper_throughput.sh [BUILD_DIR]     (default: build; needs BUILD_DIR/pellora built)
#
# One generated 256 MiB text file (UTF-8, SGR colours) is written out by `cat` on a 200x50
# console by each runner, three interleaved rounds each; the median time of each runner counts:
# - raw:    openpty, `cat FILE` on the slave, the master read to EIO (a small C program);
# - keeper: a real `pellora --terminal-keeper` on private folders; a client attaches, spawns
#           `cat FILE` and counts data bytes until exited (bench/keeper_client.cpp);
# - tmux:   a private server (-L, -f /dev/null) and a control-mode client (-C, stdin held open)
#           on a session running `cat FILE`, its output drained, timed until it exits.
# Prints bytes/s of each (file bytes over the median time), the keeper/raw and keeper/tmux
# ratios, and the keeper's CPU seconds (user + system, all threads) per GiB of file.
# tmux is installed when missing only when run as root; otherwise its runner is skipped.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PELLORA="$BUILD/pellora"
[ -x "$PELLORA" ] || { echo "no $PELLORA: build the project first" >&2; exit 1; }
for lib in src/wire/libpellora_wire.a src/platform/libpellora_platform.a; do
  [ -f "$BUILD/$lib" ] || { echo "no $BUILD/$lib: build the project first" >&2; exit 1; }
done

ROUNDS=3
COLS=200
ROWS=50
FILE_MIB=256

WORK=$(mktemp -d /tmp/pellora-keeper-bench-XXXXXX)
KEEPER_PID=""
SLEEPER_PID=""
cleanup() {
  [ -n "$KEEPER_PID" ] && kill -9 "$KEEPER_PID" 2>/dev/null || true
  [ -n "$SLEEPER_PID" ] && kill "$SLEEPER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# ---- tools ----

cat > "$WORK/pty_raw.c" <<'EOF'
/* pty_raw COLS ROWS PROGRAM [ARG...]: runs the program on a fresh PTY of COLS x ROWS and reads
   the master until EIO; prints "<bytes> <seconds>". */
#define _GNU_SOURCE
#include <errno.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  struct winsize ws = {(unsigned short)atoi(argv[2]), (unsigned short)atoi(argv[1]), 0, 0};
  int master, slave;
  if (openpty(&master, &slave, NULL, NULL, &ws) != 0) { perror("openpty"); return 1; }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0); dup2(slave, 1); dup2(slave, 2);
    if (slave > 2) close(slave);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  close(slave);
  static char buf[16384];
  unsigned long long total = 0;
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; /* EIO: the slave side is gone */
    total += (unsigned long long)n;
  }
  waitpid(pid, NULL, 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%llu %.6f\n", total, (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
EOF
g++ -x c -O2 -o "$WORK/pty_raw" "$WORK/pty_raw.c" -lutil

g++ -std=c++20 -O2 -I"$ROOT/src" -I"$BUILD/generated" -o "$WORK/keeper_client" \
  "$ROOT/bench/keeper_client.cpp" \
  "$BUILD/src/wire/libpellora_wire.a" "$BUILD/src/platform/libpellora_platform.a" \
  -lfmt -lpthread

HAVE_TMUX=1
if ! command -v tmux > /dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing tmux" >&2
    apt-get install -y tmux > /dev/null 2>&1 || { apt-get update > /dev/null 2>&1 && apt-get install -y tmux > /dev/null 2>&1; } || HAVE_TMUX=0
  else
    HAVE_TMUX=0
  fi
fi
[ "$HAVE_TMUX" = 1 ] || echo "tmux is not installed: its runner is skipped" >&2

# ---- the file: lines of words in SGR colours with some non-ASCII text ----

FILE="$WORK/output.txt"
echo "generating $FILE_MIB MiB of coloured text" >&2
perl -CS -e '
  use utf8;
  my @words = qw(keeper session console grid ring output replay prompt shell build
                 ångström naïve café Größe déjà «quoted» λ→μ ∑ 日本語 テキスト 😀 —);
  my $seed = 12345;
  sub rnd { $seed = ($seed * 1103515245 + 12345) % 2147483648; return $seed % $_[0]; }
  my $block = "";
  while (length($block) < 1_000_000) {
    my $line = "";
    my $n = 6 + rnd(14);
    for (1 .. $n) {
      my $w = $words[rnd(scalar @words)];
      my $c = rnd(4);
      if ($c == 0) { $line .= "\e[" . (31 + rnd(7)) . "m$w\e[0m "; }
      elsif ($c == 1) { $line .= "\e[1;38;5;" . rnd(256) . "m$w\e[0m "; }
      else { $line .= "$w "; }
    }
    $block .= "$line\n";
  }
  binmode STDOUT, ":encoding(UTF-8)";
  print $block;
' > "$WORK/block.txt"
block_bytes=$(stat -c %s "$WORK/block.txt")
target=$((FILE_MIB * 1024 * 1024))
: > "$FILE"
while [ "$(stat -c %s "$FILE")" -lt "$target" ]; do cat "$WORK/block.txt" >> "$FILE"; done
truncate -s "$target" "$FILE"
FILE_BYTES=$(stat -c %s "$FILE")
echo "file: $FILE_BYTES bytes (a block of $block_bytes bytes repeated)" >&2

# ---- the keeper ----

mkdir -m 700 "$WORK/run" "$WORK/data" "$WORK/home"
SOCKET="$WORK/run/pellora/pellora-pty-$(id -u)"
# A keeper with no client leaves after its idle time, which a slow tmux round outlasts: each keeper
# round starts one when none runs.
start_keeper() {
  # Alive: not gone and not a zombie waiting to be reaped.
  if [ -n "$KEEPER_PID" ] && [ -r "/proc/$KEEPER_PID/stat" ] &&
     [ "$(awk '{ print $3 }' "/proc/$KEEPER_PID/stat" 2>/dev/null)" != Z ]; then
    return 0
  fi
  rm -f "$SOCKET"
  env -i XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data" HOME="$WORK/home" \
    PATH=/usr/bin:/bin "$PELLORA" --terminal-keeper < /dev/null > "$WORK/keeper.out" 2>&1 &
  KEEPER_PID=$!
  disown "$KEEPER_PID"
  for _ in $(seq 100); do [ -S "$SOCKET" ] && break; sleep 0.05; done
  [ -S "$SOCKET" ] || { echo "the keeper did not start" >&2; cat "$WORK/keeper.out" >&2; exit 1; }
}

keeper_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$KEEPER_PID/stat"; }
TICKS=$(getconf CLK_TCK)

# ---- runners: each sets SECONDS_TAKEN (and COUNTED, the bytes the reader saw) ----

run_raw() {
  read -r COUNTED SECONDS_TAKEN < <("$WORK/pty_raw" "$COLS" "$ROWS" cat "$FILE")
}

KEEPER_CPU_TICKS=0
KEEPER_BYTES=0
run_keeper() {
  local before after
  start_keeper
  before=$(keeper_cpu_ticks)
  read -r COUNTED SECONDS_TAKEN < <("$WORK/keeper_client" "$SOCKET" "$COLS" "$ROWS" cat "$FILE")
  after=$(keeper_cpu_ticks)
  KEEPER_CPU_TICKS=$((KEEPER_CPU_TICKS + after - before))
  KEEPER_BYTES=$((KEEPER_BYTES + FILE_BYTES))
}

run_tmux() {
  local name="pellora-bench-$$-$1" fifo="$WORK/tmux-stdin-$1" t0 t1
  mkfifo "$fifo"
  # The control client's standard input stays open (nothing is written) until it exits.
  sleep 3600 > "$fifo" &
  SLEEPER_PID=$!
  t0=$(date +%s.%N)
  tmux -L "$name" -f /dev/null -C new-session -x "$COLS" -y "$ROWS" "cat '$FILE'" < "$fifo" > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  kill "$SLEEPER_PID" 2>/dev/null || true
  wait "$SLEEPER_PID" 2>/dev/null || true
  SLEEPER_PID=""
  tmux -L "$name" kill-server > /dev/null 2>&1 || true
  rm -f "$fifo"
  COUNTED="-"
  SECONDS_TAKEN=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
}

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

raw_times=()
keeper_times=()
tmux_times=()
for round in $(seq "$ROUNDS"); do
  run_raw
  raw_times+=("$SECONDS_TAKEN")
  echo "round $round: raw    $SECONDS_TAKEN s, $COUNTED bytes read" >&2
  run_keeper
  keeper_times+=("$SECONDS_TAKEN")
  echo "round $round: keeper $SECONDS_TAKEN s, $COUNTED bytes read" >&2
  if [ "$HAVE_TMUX" = 1 ]; then
    run_tmux "$round"
    tmux_times+=("$SECONDS_TAKEN")
    echo "round $round: tmux   $SECONDS_TAKEN s" >&2
  fi
done

raw_s=$(median "${raw_times[@]}")
keeper_s=$(median "${keeper_times[@]}")
rate() { awk -v b="$FILE_BYTES" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1048576 }'; }

echo "file: $FILE_BYTES bytes, $ROUNDS rounds each, console ${COLS}x${ROWS}, median times"
echo "raw:    $raw_s s  $(rate "$raw_s") MiB/s"
echo "keeper: $keeper_s s  $(rate "$keeper_s") MiB/s"
awk -v k="$keeper_s" -v r="$raw_s" 'BEGIN { printf "keeper/raw bytes/s:  %.3f\n", r / k }'
if [ "$HAVE_TMUX" = 1 ]; then
  tmux_s=$(median "${tmux_times[@]}")
  echo "tmux:   $tmux_s s  $(rate "$tmux_s") MiB/s"
  awk -v k="$keeper_s" -v t="$tmux_s" 'BEGIN { printf "keeper/tmux bytes/s: %.3f\n", t / k }'
else
  echo "tmux:   skipped (not installed)"
fi
awk -v t="$KEEPER_CPU_TICKS" -v hz="$TICKS" -v b="$KEEPER_BYTES" \
  'BEGIN { printf "keeper CPU: %.3f s per GiB (%.2f s over %.2f GiB)\n", (t / hz) / (b / 1073741824), t / hz, b / 1073741824 }'
