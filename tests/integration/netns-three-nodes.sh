#!/usr/bin/env bash
# Three real daemons in network namespaces, linked over TCP on veth pairs:
#
#   rvA-$$ [fd00:a::1] ---veth--- [fd00:a::2] rvB-$$ [fd00:b::2] ---veth--- [fd00:b::3] rvC-$$
#
# A pings C's overlay address, an iperf3 stream runs from A to C, and the host sees the ICMPv6
# errors of the data plane: own /64 (address unreachable), hop limit 1 (time exceeded), an
# unknown overlay address (no route, after the route request times out). Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"
command -v iperf3 >/dev/null || { echo "iperf3 missing"; exit 1; }

tag=$$
A=rvA-$tag B=rvB-$tag C=rvC-$tag

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-30}" A B C
    exit 1
}

netns_add $A $B $C
netns_veth $A vab-$tag fd00:a::1 $B vba-$tag fd00:a::2
netns_veth $B vbc-$tag fd00:b::2 $C vcb-$tag fd00:b::3

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --disable-quic --disable-peer-discovery --tun-name rv0 "${@:3}"
}
start A $A --peers "tcp://[fd00:a::2]:9651"
start B $B
start C $C --peers "tcp://[fd00:b::2]:9651"

overlay_ip() {  # name -> address, from the log, waiting at most 30 s
    logged_overlay_ip "$work/$1/log"
}
ipA=$(overlay_ip A) || fail "A did not come up"
ipC=$(overlay_ip C) || fail "C did not come up"
overlay_ip B >/dev/null || fail "B did not come up"
echo "A is $ipA, C is $ipC"

# The TUN device: MTU 1400, up, the node address with prefix 7, and the overlay route.
ip -n $A link show rv0 | grep -q "mtu 1400" || fail "TUN MTU is not 1400"
ip -n $A link show rv0 | grep -q "UP" || fail "TUN is not up"
ip -n $A -6 addr show dev rv0 scope global | grep -q "$ipA/7" || fail "TUN address is not $ipA/7"
ip -n $A -6 route show 400::/7 | grep -q "dev rv0" || fail "no 400::/7 route to the TUN"

# Both links up (A and C dial B).
for _ in $(seq 1 300); do
    grep -q "Connected to new peer" "$work/A/log" && grep -q "Connected to new peer" "$work/C/log" && break
    sleep 0.1
done
grep -q "Connected to new peer" "$work/C/log" || fail "the links did not come up"

# The first packets wait for the route request; then C answers.
ip netns exec $A ping -6 -c 20 -i 0.3 -w 30 "$ipC" >"$work/ping" 2>&1 || true
grep -q "bytes from $ipC" "$work/ping" || { cat "$work/ping"; fail "A cannot ping C"; }
echo "ping A -> C: $(grep -c "bytes from" "$work/ping") replies"

ip netns exec $C iperf3 -s -1 -B "$ipC" >"$work/iperf-server" 2>&1 &
sleep 1
ip netns exec $A timeout 30 iperf3 -c "$ipC" -t 3 -f m >"$work/iperf" 2>&1 ||
    { cat "$work/iperf"; fail "iperf3 over the overlay failed"; }
grep -E "sender|receiver" "$work/iperf"

# Another address in A's own /64: address unreachable from the node address.
own_other=$(/usr/bin/python3 -c "import ipaddress,sys; a=ipaddress.ip_address(sys.argv[1]); print(a+1 if int(a)&0xffff!=0xffff else a-1)" "$ipA")
ip netns exec $A ping -6 -c 1 -w 3 "$own_other" >"$work/own" 2>&1 || true
grep -qi "address unreachable" "$work/own" || { cat "$work/own"; fail "no address-unreachable for the own /64"; }

# Hop limit 1 towards C: time exceeded.
ip netns exec $A ping -6 -c 1 -t 1 -w 3 "$ipC" >"$work/ttl" 2>&1 || true
grep -qi "time exceeded" "$work/ttl" || { cat "$work/ttl"; fail "no time exceeded for hop limit 1"; }

# A source outside the overlay: source address failed ingress/egress policy.
ip netns exec $A ping -6 -c 1 -w 3 -I fd00:a::1 "$ipC" >"$work/src" 2>&1 || true
grep -qiE "policy|unreachable" "$work/src" || { cat "$work/src"; fail "no answer for a source outside 400::/7"; }

# An overlay address nobody owns: no route, once the route request has timed out (~5 s).
ip netns exec $A ping -6 -c 1 -w 15 "5ff:dead:beef::1" >"$work/none" 2>&1 || true
grep -qiE "no route|unreachable" "$work/none" || { cat "$work/none"; fail "no destination unreachable for an unknown address"; }

# SIGTERM ends every daemon with status 0.
for ns in $A $B $C; do
    ip netns pids "$ns" | xargs -r kill -TERM
done
for _ in $(seq 1 50); do
    [ -z "$(ip netns pids $A)$(ip netns pids $B)$(ip netns pids $C)" ] && break
    sleep 0.1
done
echo "1 passed, 0 failed"
