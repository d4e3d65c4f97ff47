#!/usr/bin/env bash
# One run of the overlay path's cost, in network namespaces (needs root): a desk, a phone and a
# relay on one bridge (10.77.0.0/24, no default route). With one load tool (overlay_load.py):
# 512 MiB one way, then 10,000 one-byte echoes, each over plain TCP phone->desk, through
# `lumbrel` on a direct path and through `lumbrel` relay-only (OVERLAY_BENCH_MIB changes the 512).
# Prints throughput and p50/p99 round trip of each and the ratios direct/plain and relay/plain.
# Usage: bench/overlay_path.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
mib="${OVERLAY_BENCH_MIB:-512}"
echoes=10000
lumbrel="$build/lumbrel"
relay_bin="$build/tests/overlay/ovl-relay"
load="$root/bench/overlay_load.py"
for f in "$lumbrel" "$relay_bin"; do
  [ -x "$f" ] || { echo "overlay_path: $f is not built" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "overlay_path: network namespaces need root" >&2; exit 1; }
command -v ip >/dev/null || { echo "overlay_path: iproute2 is not installed" >&2; exit 1; }

tag="ovp$$"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in desk phone relay br; do ip netns del "$tag-$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The network: a bridge in its own namespace, one veth to each node.
ip netns add "$tag-br"
ip -n "$tag-br" link add br0 type bridge
ip -n "$tag-br" link set br0 up
n=1
for ns in desk phone relay; do
  ip netns add "$tag-$ns"
  ip -n "$tag-$ns" link set lo up
  ip link add "${tag}$n" netns "$tag-$ns" type veth peer name "p$n" netns "$tag-br"
  ip -n "$tag-$ns" link set "${tag}$n" name eth0
  ip -n "$tag-$ns" addr add "10.77.0.$n/24" dev eth0
  ip -n "$tag-$ns" link set eth0 up
  ip -n "$tag-br" link set "p$n" master br0 up
  n=$((n + 1))
done
desk_ip=10.77.0.1
relay_ip=10.77.0.3
in_ns() { local ns="$1"; shift; ip netns exec "$tag-$ns" "$@"; }

# The relay: a test CA and a certificate for its address.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj /CN=overlay-bench-ca >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr \
    -subj /CN=relay.test >/dev/null 2>&1
  printf 'subjectAltName=DNS:relay.test,IP:%s\n' "$relay_ip" > ext.cnf
  openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem -days 2 \
    -extfile ext.cnf >/dev/null 2>&1
)
export SSL_CERT_FILE="$work/ca.pem"
ip netns exec "$tag-relay" "$relay_bin" --cert "$work/relay.pem" --key "$work/relay.key" --name "$relay_ip" \
  --port-file "$work/relay.port" --listen "$relay_ip" &
pids+=($!)

wait_for() {  # file [key]: waits up to 30 s for the file (holding the key)
  for _ in $(seq 3000); do
    if [ -s "$1" ] && { [ -z "${2:-}" ] || grep -q "\"$2\"" "$1"; }; then return 0; fi
    sleep 0.01
  done
  echo "overlay_path: timed out waiting for $1 ${2:-}" >&2
  exit 1
}
wait_for "$work/relay.port"
relay_url="https://$relay_ip:$(cat "$work/relay.port")/"
relays="{\"mode\":\"custom\",\"urls\":[\"$relay_url\"]}"

# The service on the desk, for the plain path and as both nodes' target.
ip netns exec "$tag-desk" /usr/bin/python3 "$load" serve 7000 &
pids+=($!)

# Two desk nodes (one may go direct, one relay-only) and a phone node in front of each.
start_pair() {  # name relay_only
  local name="$1" only="$2"
  mkdir -p "$work/$name-desk" "$work/$name-phone"
  PELLORA_OVERLAY_RELAY_ONLY="$only" ip netns exec "$tag-desk" "$lumbrel" --state-dir "$work/$name-desk" \
    --serve-to 127.0.0.1:7000 --relays "$relays" &
  pids+=($!)
  wait_for "$work/$name-desk/status.json" homeRelay
  local id
  id="$(sed -n 's/.*"endpointId":"\([0-9a-f]*\)".*/\1/p' "$work/$name-desk/status.json")"
  PELLORA_OVERLAY_RELAY_ONLY="$only" ip netns exec "$tag-phone" "$lumbrel" --state-dir "$work/$name-phone" \
    --remote "$id" --remote-relays "$relay_url" --relays "$relays" &
  pids+=($!)
  wait_for "$work/$name-phone/status.json" proxyAddress
}
start_pair direct 0
start_pair relay 1
proxy_of() { sed -n 's/.*"proxyAddress":"\([^"]*\)".*/\1/p' "$work/$1-phone/status.json"; }
direct_of() { sed -n 's/.*"direct":\(true\|false\).*/\1/p' "$work/$1-phone/status.json"; }
[ "$(direct_of direct)" = true ] || { echo "overlay_path: the direct pair did not go direct" >&2; exit 1; }
[ "$(direct_of relay)" = false ] || { echo "overlay_path: the relay-only pair went direct" >&2; exit 1; }

declare -A tput p50 p99
for path in plain direct relay; do
  case "$path" in
    plain) to="$desk_ip:7000" ;;
    *) to="$(proxy_of "$path")" ;;
  esac
  tput[$path]="$(in_ns phone /usr/bin/python3 "$load" push "$to" "$mib")"
  read -r p50[$path] p99[$path] < <(in_ns phone /usr/bin/python3 "$load" echo "$to" "$echoes")
done

printf '%-8s %12s %10s %10s\n' path "MiB/s" "p50 us" "p99 us"
for path in plain direct relay; do
  printf '%-8s %12s %10s %10s\n' "$path" "${tput[$path]}" "${p50[$path]}" "${p99[$path]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "throughput direct/plain $(ratio "${tput[direct]}" "${tput[plain]}")  relay/plain $(ratio "${tput[relay]}" "${tput[plain]}")"
echo "p50 direct/plain $(ratio "${p50[direct]}" "${p50[plain]}")  relay/plain $(ratio "${p50[relay]}" "${p50[plain]}")"
