#!/usr/bin/env bash
# Prompt overhead of the shell hooks: 500 `true` commands typed into each shell through a PTY, the
# hooked session command against the shell without any start-up files. Prints the seconds of each
# run and the ratio hooked / plain per shell (median of 3 runs each).
#
#   bench/prompt_overhead.sh [build folder]   (default: build; needs tests/host/shells/shell_launch_print)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
printer="$build/tests/host/shells/shell_launch_print"
if [[ ! -x "$printer" ]]; then
  echo "no $printer: build the shell_launch_print target first" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

# Runs one command (NUL-separated argv, then an empty entry, then NAME=VALUE entries) on a fresh PTY,
# types the commands ahead, and prints the seconds until the shell has run them and exited.
cat > "$work/run.py" <<'PY'
import os, pty, select, sys, time

def run(argv, env, count):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(env["HOME"])
        os.execvpe(argv[0], argv, env)
    start = time.monotonic()
    os.write(fd, b"true\r" * count + b"exit\r")
    out = bytearray()
    deadline = start + 120
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 1)
        if not r:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    elapsed = time.monotonic() - start
    os.waitpid(pid, 0)
    os.close(fd)
    return elapsed, out

command = open(sys.argv[1], "rb").read().split(b"\0")
count = int(sys.argv[2])
split = command.index(b"")
argv = [a.decode() for a in command[:split]]
env = dict(os.environ)
for entry in command[split + 1:]:
    if entry:
        name, _, value = entry.decode().partition("=")
        env[name] = value
elapsed, out = run(argv, env, count)
marks = out.count(b"\x1b]133;C\x07")
print(f"{elapsed:.3f} {marks}")
PY

count=500
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
median() { sort -n | sed -n 2p; }

printf '%-6s %10s %10s %8s %s\n' shell hooked_s plain_s ratio "(command marks seen hooked)"
for shell in bash zsh fish; do
  if ! command -v "$shell" > /dev/null; then
    echo "$shell: not installed, skipped"
    continue
  fi
  "$printer" "$shell" "$work/hooks" > "$work/$shell.hooked"
  case "$shell" in
    bash) plain=(bash --norc -i) ;;
    zsh) plain=(zsh -f -i) ;;
    fish) plain=(fish --no-config) ;;
  esac
  { printf '%s\0' "${plain[@]}"; printf '\0'; printf 'TERM=xterm-256color\0'; } > "$work/$shell.plain"
  hooked_runs=() plain_runs=() marks=0
  for _ in 1 2 3; do
    read -r secs marks < <(python3 "$work/run.py" "$work/$shell.hooked" "$count")
    hooked_runs+=("$secs")
    read -r secs _ < <(python3 "$work/run.py" "$work/$shell.plain" "$count")
    plain_runs+=("$secs")
  done
  hooked="$(printf '%s\n' "${hooked_runs[@]}" | median)"
  plain_s="$(printf '%s\n' "${plain_runs[@]}" | median)"
  ratio="$(awk -v h="$hooked" -v p="$plain_s" 'BEGIN { printf "%.2f", (p > 0 ? h / p : 0) }')"
  printf '%-6s %10s %10s %8s %s\n' "$shell" "$hooked" "$plain_s" "$ratio" "($marks)"
done
