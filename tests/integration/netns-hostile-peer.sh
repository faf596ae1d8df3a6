#!/usr/bin/env bash
# A real daemon D under hostile control TLVs from a hand-written peer H, with a second daemon W
# as its honest neighbour:
#
#   rvD-$$ [fd00:c::1] ---veth--- [fd00:c::2] rvW-$$   (W dials D; H runs in W's namespace
#                                                      and dials D over plain TCP)
#
# H sends an IPv4 update, then every other hostile TLV case, each followed by a hello that D
# must answer with an IHU; then it announces its own /64 with a valid update, which D must
# learn and pass on to W. D keeps both links. Then an ICMP error about a 1400-byte packet
# (hop limit 2 from W to D) must reach W's host. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/namespaces.sh"
. "$here/lib/routes.sh"
netns_begin "$@"

tag=$$
D=rvD-$tag W=rvW-$tag

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-40}" D W
    [ -f "$work/hostile" ] && { echo "--- hostile peer"; cat "$work/hostile"; }
    exit 1
}

netns_add $D $W
netns_veth $D vdw-$tag fd00:c::1 $W vwd-$tag fd00:c::2

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --disable-quic --disable-peer-discovery --tun-name rv0 "${@:3}"
}
start D $D
start W $W --peers "tcp://[fd00:c::1]:9651"
ipD=$(logged_overlay_ip "$work/D/log") || fail "D did not come up"
ipW=$(logged_overlay_ip "$work/W/log") || fail "W did not come up"
echo "D is $ipD, W is $ipW"

for _ in $(seq 1 300); do
    grep -q "Connected to new peer" "$work/W/log" && break
    sleep 0.1
done
grep -q "Connected to new peer" "$work/W/log" || fail "W did not link to D"

# H's identity: a fresh key, its public key and overlay address as the daemon derives them.
head -c 32 /dev/urandom >"$work/h.key"
read -r hkey haddr < <("$daemon" --key-file "$work/h.key" inspect --json |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["publicKey"], j["address"])')
hsubnet=$(subnet_of "$haddr")
echo "H is $haddr"

ip netns exec $W python3 "$here/lib/hostile_peer.py" fd00:c::1 9651 "$hkey" "$haddr" 10 \
    >"$work/hostile" 2>&1 &
hostile=$!
# H's valid update, learned by D after all the hostile ones, reaches W.
wait_route $W "$hsubnet" 60 || fail "W did not learn H's route through D"
wait_route $D "$hsubnet" 1 || fail "D does not hold H's route"
wait $hostile || fail "the hostile peer saw a hello unanswered or its link end"
echo "hostile cases answered: $(grep -c '^ok ' "$work/hostile")"

# Nothing of D's control path stopped, and its link to W is still up.
if grep -E "exitted|channel closed|Task ended|ended by an error" "$work/D/log"; then
    fail "a task of D ended"
fi
ip netns exec $W ping -6 -c 3 -i 0.3 -w 10 "$ipD" >"$work/ping" 2>&1 || { cat "$work/ping"; fail "W cannot ping D"; }

# An ICMP error about a 1400-byte packet (1352 bytes of echo data) reaches the host, like one
# about a short packet.
for size in 1100 1352; do
    ip netns exec $W ping -6 -c 1 -t 2 -s $size -w 5 "$ipD" >"$work/ttl-$size" 2>&1 || true
    grep -qi "time exceeded" "$work/ttl-$size" ||
        { cat "$work/ttl-$size"; fail "no time exceeded for a $size-byte echo with hop limit 2"; }
done
grep -q "Failed to decrypt ICMP data body" "$work/W/log" && fail "W could not decrypt a quote"

for ns in $D $W; do
    ip netns pids "$ns" | xargs -r kill -TERM
done
echo "1 passed, 0 failed"
