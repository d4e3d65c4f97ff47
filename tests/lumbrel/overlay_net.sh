#!/usr/bin/env bash
# Overlay nodes in network namespaces of their own: a relay (ovl-relay and dnsmasq answering
# relay.test), a desk (serve lumbrel in front of a socat echo, or ovl-peer) and a phone (dial
# lumbrel). Runs as the first process of fresh network, PID and mount namespaces (unshare --net
# --pid --fork --kill-child --mount-proc): the namespaces and every process in them go when it
# ends, however it ends. Only 10.x addresses, no default route anywhere.
#
# Usage: overlay_net.sh CASE LUMBREL OVL_RELAY OVL_PEER WORK
#   CASE check      the phone runs --check against an ovl-peer desk
#   CASE dial       the phone carries 1 MiB through its proxy to the desk's echo
#   CASE readdress  as dial, then the desk moves to another address and gets one hint byte
# Environment: TOPOLOGY (bridge: one bridge; subnets: desk and phone on subnets of their own that
# reach only the relay), DROP_SYN=1 (the desk's address drops incoming SYNs), DESK_RELAY_ONLY=1,
# PHONE_RELAY_ONLY=1.
# Results go to WORK: phone/status.json, phone.exit, peer.out, echo (ok or a reason), recovered_ms.
set -euo pipefail
case_name="$1" lumbrel="$2" relay_bin="$3" peer_bin="$4" work="$5"
topology="${TOPOLOGY:-bridge}"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
cd "$work"

fail() {
  echo "overlay_net: $*" >&2
  exit 1
}

# One network namespace per role, held by a process that does nothing else.
holder() {
  unshare --net -- sleep infinity >/dev/null 2>&1 &
  echo $!
}
in_ns() {
  local pid="$1"
  shift
  nsenter -t "$pid" -n -- "$@"
}
relay=$(holder)
desk=$(holder)
phone=$(holder)
# The holders need a moment to enter their namespaces: wait until each has a namespace of its own.
own_ns="$(readlink /proc/self/ns/net)"
for pid in "$relay" "$desk" "$phone"; do
  deadline=$((SECONDS + 30))
  until [ "$(readlink /proc/$pid/ns/net)" != "$own_ns" ]; do
    [ $SECONDS -lt $deadline ] || fail "no namespace for $pid"
    sleep 0.01
  done
done
for pid in "$relay" "$desk" "$phone"; do in_ns "$pid" ip link set lo up; done

# link NAME PID ADDRESS/PREFIX: a veth pair whose inner end is eth-NAME in the namespace of PID.
link() {
  ip link add "v-$1" type veth peer name "eth-$1"
  ip link set "eth-$1" netns "$2"
  in_ns "$2" ip addr add "$3" dev "eth-$1"
  in_ns "$2" ip link set "eth-$1" up
}
case "$topology" in
  bridge)
    # One switch: everyone on 10.77.0.0/24.
    ip link add br0 type bridge
    ip link set br0 up
    link relay "$relay" 10.77.0.1/24
    link desk "$desk" 10.77.0.2/24
    link phone "$phone" 10.77.0.3/24
    for n in relay desk phone; do ip link set "v-$n" master br0 up; done
    relay_ip=10.77.0.1 desk_ip=10.77.0.2
    ;;
  subnets)
    # The relay sits between two subnets and forwards nothing: its own address is reachable from
    # both, but the desk's address is not reachable from the phone.
    ip link add dp type veth peer name dr
    ip link set dp netns "$desk"
    ip link set dr netns "$relay"
    ip link add pp type veth peer name pr
    ip link set pp netns "$phone"
    ip link set pr netns "$relay"
    in_ns "$relay" sysctl -qw net.ipv4.ip_forward=0
    in_ns "$relay" ip addr add 10.77.0.1/32 dev lo
    in_ns "$relay" ip addr add 10.77.1.1/24 dev dr
    in_ns "$relay" ip addr add 10.77.2.1/24 dev pr
    in_ns "$relay" ip link set dr up
    in_ns "$relay" ip link set pr up
    in_ns "$desk" ip addr add 10.77.1.2/24 dev dp
    in_ns "$desk" ip link set dp up
    in_ns "$desk" ip route add 10.77.0.1/32 via 10.77.1.1
    in_ns "$phone" ip addr add 10.77.2.2/24 dev pp
    in_ns "$phone" ip link set pp up
    in_ns "$phone" ip route add 10.77.0.1/32 via 10.77.2.1
    relay_ip=10.77.0.1 desk_ip=10.77.1.2
    ;;
  *) fail "unknown topology $topology" ;;
esac

if [ "${DROP_SYN:-0}" = 1 ]; then
  # Connections the desk makes still work (their answers carry ACK); new ones to it vanish.
  if command -v nft >/dev/null; then
    in_ns "$desk" nft add table inet synfilter
    in_ns "$desk" nft "add chain inet synfilter in { type filter hook input priority 0 ; }"
    in_ns "$desk" nft add rule inet synfilter in ip daddr "$desk_ip" "tcp flags & (syn | ack) == syn" drop
  else
    in_ns "$desk" iptables -A INPUT -d "$desk_ip" -p tcp --syn -j DROP
  fi
fi

# The relay: a test CA, a certificate for relay.test, dnsmasq answering that name.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj /CN=overlay-test-ca >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout relay.key -out relay.csr \
  -subj /CN=relay.test >/dev/null 2>&1
printf 'subjectAltName=DNS:relay.test\n' > ext.cnf
openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out relay.pem -days 2 \
  -extfile ext.cnf >/dev/null 2>&1
export SSL_CERT_FILE="$work/ca.pem"
in_ns "$relay" dnsmasq --port=53 --listen-address="$relay_ip" --bind-interfaces --no-resolv --no-hosts \
  --address=/relay.test/"$relay_ip" --pid-file="$work/dnsmasq.pid" --user=root
in_ns "$relay" "$relay_bin" --cert relay.pem --key relay.key --name relay.test --port-file relay.port \
  --listen "$relay_ip" &

# wait_for FILE [KEY]: until FILE exists (and holds "KEY"), at most 30 s.
wait_for() {
  local deadline=$((SECONDS + 30))
  until [ -s "$1" ] && { [ -z "${2:-}" ] || grep -q "\"$2\"" "$1"; }; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for $1 ${2:-}"
    sleep 0.01
  done
}
wait_for relay.port
url="https://relay.test:$(cat relay.port)/"
echo -n "$url" > url
relays="{\"mode\":\"custom\",\"urls\":[\"$url\"]}"
export PELLORA_DNS_SERVERS="$relay_ip"
desk_env=() phone_env=()
[ "${DESK_RELAY_ONLY:-0}" = 1 ] && desk_env=(PELLORA_OVERLAY_RELAY_ONLY=1)
[ "${PHONE_RELAY_ONLY:-0}" = 1 ] && phone_env=(PELLORA_OVERLAY_RELAY_ONLY=1)

if [ "$case_name" = check ]; then
  in_ns "$desk" "$peer_bin" serve --alpn pellora/gate/1 --relay "$url" --name-server "$relay_ip" > peer.out &
  wait_for_line() {
    local deadline=$((SECONDS + 30))
    until grep -q "^$1" peer.out; do
      [ $SECONDS -lt $deadline ] || fail "ovl-peer never said $1"
      sleep 0.01
    done
  }
  wait_for_line ready
  id="$(sed -n 's/^id //p' peer.out)"
  mkdir phone
  set +e
  in_ns "$phone" env "${phone_env[@]}" "$lumbrel" --state-dir phone --remote "$id" --remote-relays "$url" --check \
    2> phone.err
  echo $? > phone.exit
  set -e
  # The desk prints the close of the checked connection once it sees it.
  wait_for_line "close 0 checked"
  exit 0
fi

# A desk node in front of an echo on its own loopback, started with a hint pipe on its stdin.
in_ns "$desk" socat -t 30 -T 60 TCP-LISTEN:7000,bind=127.0.0.1,reuseaddr,fork EXEC:cat &
mkdir desk phone
mkfifo desk.in
in_ns "$desk" env "${desk_env[@]}" "$lumbrel" --state-dir desk --serve-to 127.0.0.1:7000 --relays "$relays" \
  --exit-with-parent < desk.in 2> desk.err &
exec 3> desk.in
wait_for desk/status.json homeRelay
id="$(sed -n 's/.*"endpointId":"\([0-9a-f]*\)".*/\1/p' desk/status.json)"
# The phone runs until this namespace goes.
in_ns "$phone" env "${phone_env[@]}" "$lumbrel" --state-dir phone --remote "$id" --remote-relays "$url" \
  --relays "$relays" < /dev/null 2> phone.err &
wait_for phone/status.json proxyAddress
proxy="$(sed -n 's/.*"proxyAddress":"127.0.0.1:\([0-9]*\)".*/\1/p' phone/status.json)"

# echo_through SIZE LIMIT: SIZE bytes through the phone's proxy; whether they all came back.
echo_through() {
  head -c "$1" /dev/urandom > in.bin
  in_ns "$phone" socat -t "$2" -T "$2" - TCP:127.0.0.1:"$proxy" < in.bin > out.bin 2>/dev/null || true
  cmp -s in.bin out.bin
}
if echo_through 1048576 60; then echo ok > echo; else echo "1 MiB came back as $(stat -c %s out.bin) bytes" > echo; fi
[ "$case_name" = dial ] && exit 0

[ "$case_name" = readdress ] || fail "unknown case $case_name"
# The desk moves to another address on the same link; its relay connection is now a dead end.
in_ns "$desk" ip addr del "$desk_ip/24" dev eth-desk
in_ns "$desk" ip addr add 10.77.0.12/24 dev eth-desk
began=$(date +%s%N)
printf 'x' >&3
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  if echo_through 16 5; then
    echo $(( ($(date +%s%N) - began) / 1000000 )) > recovered_ms
    exit 0
  fi
done
fail "the desk never came back through its relay"
