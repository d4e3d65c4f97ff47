#!/usr/bin/env bash
# One run of the app-channel cost: 512 MiB one way, then 10,000 one-byte echoes, through `ssh -W`
# to loopback services, via gantrel and via a private OpenSSH sshd (openssh-server, needed by this
# bench only; its own config, host key and loopback port) with the same client and cipher
# (GATE_BENCH_MIB changes the 512). Prints throughput and p50 round trip of each and the ratios
# gantrel/sshd. Usage: bench/gate_channel.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
gantrel="$build/gantrel"
[ -x "$gantrel" ] || { echo "gate_channel: $gantrel is not built" >&2; exit 1; }
sshd_bin="$(command -v sshd || echo /usr/sbin/sshd)"
cipher="aes256-gcm@openssh.com"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/dev"
mkdir -p "$work/gate"
cp "$work/dev.pub" "$work/gate/authorized_keys"

# The loopback services: a sink that counts to the end and answers with the count, and an echo.
cat > "$work/services.py" <<'EOF'
import socket, sys, threading
def serve(kind):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=handle, args=(kind, c), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return s.getsockname()[1]
def handle(kind, c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = c.makefile("rb")
    first = f.readline() if kind.endswith("-hdr") else b""
    n = 0
    while True:
        d = f.read1(1 << 16) if kind.startswith("sink") else f.read1(1)
        if not d: break
        if kind.startswith("sink"): n += len(d)
        else: c.sendall(d)
    if kind.startswith("sink"): c.sendall(str(n).encode() + b"\n")
    # Half-close, then wait for the client's end, as the host's app listener does.
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    c.close()
ports = [serve(k) for k in ("sink-hdr", "echo-hdr", "sink", "echo")]
print(" ".join(map(str, ports)), flush=True)
threading.Event().wait()
EOF
python3 "$work/services.py" > "$work/ports" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
read -r sink_hdr echo_hdr sink echo_port < "$work/ports"

# The timed client: bytes through one ssh -W, then round trips through another.
cat > "$work/client.py" <<'EOF'
import subprocess, sys, time
mode, target, ssh = sys.argv[1], sys.argv[2], sys.argv[3:]
if mode == "bulk":
    total = int(sys.argv[0] and __import__("os").environ.get("GATE_BENCH_MIB", "512")) * 1024 * 1024
    p = subprocess.Popen(ssh + ["-W", target], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    chunk = b"\0" * (1 << 20)
    t0 = time.perf_counter()
    for _ in range(total // len(chunk)): p.stdin.write(chunk)
    p.stdin.close()
    got = p.stdout.read().strip()
    t1 = time.perf_counter(); p.wait()
    assert int(got) == total, got
    print(f"{total / (t1 - t0) / 1048576:.1f}")
else:
    p = subprocess.Popen(ssh + ["-W", target], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    times = []
    for i in range(10000):
        a = time.perf_counter(); p.stdin.write(b"x"); p.stdout.read(1); times.append(time.perf_counter() - a)
    p.stdin.close(); p.wait()
    times.sort()
    print(f"{times[len(times) // 2] * 1e6:.1f}")
EOF

client=(ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
        -o LogLevel=ERROR -o IdentitiesOnly=yes -c "$cipher" -i "$work/dev")

# gantrel: the app address is where the sink or echo listens; one gate per service. Each gate runs
# in the background of this shell (not of a command substitution, which would wait for its output),
# its stdin a FIFO that this shell holds open: the gates end with the shell.
mkfifo "$work/parent"
exec 9<>"$work/parent"
start_gate() {
  local app="$1" dir="$work/gate-$1"
  mkdir -p "$dir"; cp "$work/gate/authorized_keys" "$dir/"
  PELLORA_GATE_SECRET=bench "$gantrel" --gate --state-dir "$dir" --lan-listen 127.0.0.1:0 \
    --app-address "127.0.0.1:$app" --exit-with-parent <"$work/parent" >/dev/null 2>>"$work/gate.log" & pids+=($!)
}
gate_port() {
  local dir="$work/gate-$1"
  for _ in $(seq 200); do [ -s "$dir/status.json" ] && break; sleep 0.05; done
  python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['lanAddress'].rsplit(':',1)[1])" "$dir/status.json"
}
start_gate "$sink_hdr"
start_gate "$echo_hdr"
gate_sink=$(gate_port "$sink_hdr")
gate_echo=$(gate_port "$echo_hdr")
g_mbps=$(python3 "$work/client.py" bulk pellora-app.invalid:1 "${client[@]}" -p "$gate_sink" me@127.0.0.1)
g_p50=$(python3 "$work/client.py" echo pellora-app.invalid:1 "${client[@]}" -p "$gate_echo" me@127.0.0.1)
echo "gantrel: ${g_mbps} MiB/s, p50 round trip ${g_p50} us"

if [ ! -x "$sshd_bin" ]; then
  echo "sshd: not installed (apt-get install openssh-server for this bench); no ratio"
  exit 0
fi
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd_host"
sshd_port=$(python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])")
cat > "$work/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/sshd_host
PidFile $work/sshd.pid
AuthorizedKeysFile $work/dev.pub
StrictModes no
UsePAM no
PasswordAuthentication no
AllowTcpForwarding yes
Ciphers $cipher
EOF
# As root, sshd wants its privilege-separation folder, which only its service start would make.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then mkdir -p -m 0755 /run/sshd; fi
"$sshd_bin" -D -f "$work/sshd_config" -E "$work/sshd.log" & pids+=($!)
for _ in $(seq 100); do "${client[@]}" -p "$sshd_port" -o ConnectTimeout=1 "$(id -un)@127.0.0.1" true 2>/dev/null && break; sleep 0.1; done
s_mbps=$(python3 "$work/client.py" bulk "127.0.0.1:$sink" "${client[@]}" -p "$sshd_port" "$(id -un)@127.0.0.1")
s_p50=$(python3 "$work/client.py" echo "127.0.0.1:$echo_port" "${client[@]}" -p "$sshd_port" "$(id -un)@127.0.0.1")
echo "sshd:    ${s_mbps} MiB/s, p50 round trip ${s_p50} us"
python3 -c "import sys; g,gp,s,sp=map(float,sys.argv[1:]); print(f'ratios gantrel/sshd: throughput {g/s:.2f}, p50 round trip {gp/sp:.2f}')" "$g_mbps" "$g_p50" "$s_mbps" "$s_p50"
