#!/usr/bin/env bash
# Runs inside fresh network, mount and PID namespaces (unshare -n -m -p -f --mount-proc): only
# loopback, a resolv.conf whose one server answers nothing, dnsmasq on 127.0.0.1:53 knowing
# relay.test, and the test relay under that name. The pid read from dnsmasq's pid file can only
# name a process of the namespace, and whatever is left goes with it. A dialler told PELLORA_DNS_SERVERS=127.0.0.1 reaches the desk; one left
# with the system's configuration reports network_unavailable.
# Usage: name_servers_test.sh LUMBREL OVL_RELAY WORK_DIR
set -euo pipefail
lumbrel="$1" relay_bin="$2" work="$3"
ip link set lo up
printf 'nameserver 10.255.255.1\noptions timeout:1 attempts:1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
printf '127.0.0.1 localhost\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
dnsmasq --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --address=/relay.test/127.0.0.1 --pid-file="$work/dnsmasq.pid" --user=root
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj /CN=overlay-test-ca >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr \
  -subj /CN=relay.test >/dev/null 2>&1
printf 'subjectAltName=DNS:relay.test\n' > ext.cnf
openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem -days 2 \
  -extfile ext.cnf >/dev/null 2>&1
export SSL_CERT_FILE="$work/ca.pem"
"$relay_bin" --cert relay.pem --key relay.key --name relay.test --port-file relay.port &
relay_pid=$!
dnsmasq_pid="$(cat "$work/dnsmasq.pid")"
# Every helper is gone before the script ends (dnsmasq removes its pid file as it goes, so the
# caller's clean-up of the work folder must not overlap it).
stop_helpers() {
  kill "$relay_pid" "$dnsmasq_pid" ${desk_pid:-} 2>/dev/null || true
  wait 2>/dev/null || true
  while kill -0 "$dnsmasq_pid" 2>/dev/null; do sleep 0.01; done
}
trap stop_helpers EXIT
wait_for() {
  for _ in $(seq 3000); do
    if [ -s "$1" ] && { [ -z "${2:-}" ] || grep -q "\"$2\"" "$1"; }; then return 0; fi
    sleep 0.01
  done
  echo "timed out waiting for $1 ${2:-}" >&2
  return 1
}
wait_for relay.port
url="https://relay.test:$(cat relay.port)/"
mkdir desk with without
PELLORA_DNS_SERVERS=127.0.0.1 "$lumbrel" --state-dir desk --serve-to 127.0.0.1:9 \
  --relays "{\"mode\":\"custom\",\"urls\":[\"$url\"]}" </dev/null &
desk_pid=$!
wait_for desk/status.json homeRelay
id="$(sed -n 's/.*"endpointId":"\([0-9a-f]*\)".*/\1/p' desk/status.json)"
PELLORA_DNS_SERVERS=127.0.0.1 "$lumbrel" --state-dir with --remote "$id" --remote-relays "$url" --check
grep -q '"remoteMs"' with/status.json
if "$lumbrel" --state-dir without --remote "$id" --remote-relays "$url" --check 2>/dev/null; then
  echo "the dial without name servers should have failed" >&2
  exit 1
fi
grep -q '"errorCode":"network_unavailable"' without/status.json || { cat without/status.json >&2; exit 1; }
echo "name servers: ok"
