#!/usr/bin/env bash
# Makes the replay recordings in tests/replay/recordings again: real programs run through a PTY
# by script(1) at 100 x 30 (set inside, so the program sees it), driven by timed key presses, the
# typescript's header and trailer lines stripped, gzipped. Needs vim, less, htop and python3.
#
# usage: tests/replay/record.sh [name...]   (names: vim less htop agent agent_inline)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/recordings"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm-256color
size="stty rows 30 cols 100"

# record NAME KEYS-COMMAND PROGRAM...: runs the program under script with the keys piped in.
record() {
  local name="$1" keys="$2"
  shift 2
  local raw="$work/$name.typescript"
  bash -c "$keys" | script -q -f -e -c "$size; exec $*" "$raw" >/dev/null
  # script writes "Script started on ..." as its first line and "\nScript done on ..." last.
  python3 - "$raw" "$work/$name.rec" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
first = data.index(b"\n") + 1
data = data[first:]
done = data.rfind(b"\nScript done on ")
if done != -1:
    data = data[:done]
data.decode("utf-8")  # recordings are UTF-8, as the host's stream is
open(sys.argv[2], "wb").write(data)
PY
  gzip -9 -n -c "$work/$name.rec" >"$out/$name.rec.gz"
  echo "record: $name $(stat -c %s "$work/$name.rec") bytes"
}

make_vim() {
  seq -f "line %g of the paging test, some words to fill the row: alpha beta gamma" 1 20000 \
    >"$work/lines.txt"
  # G, gg, then 200 pages forward; each key waits for the redraw of the last.
  record vim "sleep 1; printf G; sleep 0.3; printf gg; sleep 0.3;
    for i in \$(seq 200); do printf '\\006'; sleep 0.03; done; sleep 0.3; printf ':q!\\r'; sleep 0.5" \
    vim -u NONE -i NONE -n "$work/lines.txt"
}

make_less() {
  python3 - >"$work/colours.txt" <<'PY'
import random
rng = random.Random(3)
for i in range(1500):
    parts = []
    for w in range(rng.randint(2, 10)):
        parts.append("\x1b[%d;%dm%s\x1b[0m" % (rng.choice((0, 1, 2, 4)), rng.choice(range(30, 38)),
                                               rng.choice(("error", "warn", "info", "ok", "trace"))))
    print("%5d " % i + " ".join(parts))
PY
  record less "sleep 1; for i in \$(seq 40); do printf ' '; sleep 0.05; done;
    printf b; sleep 0.1; printf G; sleep 0.2; printf g; sleep 0.2; printf q; sleep 0.5" \
    less -R "$work/colours.txt"
}

make_htop() {
  record htop "sleep 10; printf q; sleep 0.5" htop -d 2
}

make_agent() {
  record agent "sleep 0" python3 "$here/agent_redraw.py" --frames 400 --seed 7
}

make_agent_inline() {
  record agent_inline "sleep 0" python3 "$here/agent_redraw.py" --frames 200 --seed 7 --inline
}

names=("$@")
[ ${#names[@]} -gt 0 ] || names=(vim less htop agent agent_inline)
for n in "${names[@]}"; do
  "make_$n"
done
