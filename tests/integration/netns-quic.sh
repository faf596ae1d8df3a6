#!/usr/bin/env bash
# Two real daemons linked over QUIC only, in network namespaces on a veth:
#
#   qnA-$$ [fd00:51::1] ---veth--- [fd00:51::2] qnB-$$
#   QUIC port 21101                QUIC port 21102
#
# A dials quic://[fd00:51::2]:21102; no TCP peer is configured anywhere. Checked: both peer
# lists show one QUIC link (B sees A's own QUIC port, since A dials from its endpoint), ping
# over the overlay both ways with growing byte counts, the same link still up after more than
# the 60 s idle time-out with only hellos passing, both sides declaring the link dead while
# nftables drops UDP between the namespaces, and the reconnect loop bringing it back once UDP
# passes again. Takes about three minutes. Needs root and nft.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"
command -v nft >/dev/null || { echo "nft missing"; exit 1; }

tag=$$
A=qnA-$tag B=qnB-$tag
VA=qna-$tag VB=qnb-$tag
QA=21101 QB=21102
fail() {
    echo "FAIL: $*"
    for n in A B; do
        echo "--- peers of $n"
        peers "$n" || true
        echo "--- log of $n"
        tail -n "${RAVELNET_TEST_LOG_LINES:-40}" "$work/$n/log" 2>/dev/null || true
    done
    exit 1
}

netns_add $A $B
netns_veth $A $VA fd00:51::1 $B $VB fd00:51::2

start() {  # name namespace quic-port extra-args...
    local port=$3
    start_daemon "$1" "$2" --disable-peer-discovery --tun-name qn0 -q "$port" -t $((port + 10)) \
        --api-addr 127.0.0.1:21180 --jsonrpc-addr 127.0.0.1:21181 "${@:4}"
}
ns_of() { [ "$1" = A ] && echo $A || echo $B; }
peers() {  # name -> the REST peer list (JSON)
    ip netns exec "$(ns_of "$1")" curl -sf --max-time 3 http://127.0.0.1:21180/api/v1/admin/peers
}
# field NAME PYTHON-EXPRESSION: evaluates the expression over `p`, the peer list; prints it.
field() {
    local json
    json=$(peers "$1") || return 1
    /usr/bin/python3 -c 'import json,sys; p=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' \
        "$json" "$2"
}
# until_true SECONDS NAME EXPRESSION: waits, bounded, for the expression to print True.
until_true() {
    local end=$((SECONDS + $1))
    while [ $SECONDS -lt $end ]; do
        [ "$(field "$2" "$3" 2>/dev/null)" = True ] && return 0
        sleep 0.5
    done
    return 1
}
overlay_ip() {  # name -> address, from the log, waiting at most 30 s
    logged_overlay_ip "$work/$1/log"
}
ping_ok() {  # from-namespace to-address: at least one reply within 20 s
    ip netns exec "$1" ping -6 -c 5 -i 0.3 -w 20 "$2" >"$work/ping" 2>&1 || true
    grep -q "bytes from $2" "$work/ping"
}

start B $B $QB
start A $A $QA --peers "quic://[fd00:51::2]:$QB"
ipA=$(overlay_ip A) || fail "A did not come up"
ipB=$(overlay_ip B) || fail "B did not come up"
echo "A is $ipA, B is $ipB"
# Both nodes bound their QUIC port on "::".
for n in A B; do
    port=$([ $n = A ] && echo $QA || echo $QB)
    for _ in $(seq 1 50); do
        ip netns exec "$(ns_of $n)" ss -H -uln "sport = :$port" | grep -q . && break
        sleep 0.1
    done
    ip netns exec "$(ns_of $n)" ss -H -uln "sport = :$port" | grep -q . || fail "$n has no UDP socket on $port"
done

# The link: A's static entry and B's inbound one, both QUIC. B sees A's QUIC port.
alive_a='len(p)==1 and p[0]["endpoint"]=={"proto":"quic","socketAddr":"[fd00:51::2]:'$QB'"} and p[0]["type"]=="static" and p[0]["connectionState"]=="alive"'
alive_b='len(p)==1 and p[0]["endpoint"]=={"proto":"quic","socketAddr":"[fd00:51::1]:'$QA'"} and p[0]["type"]=="inbound" and p[0]["connectionState"]=="alive"'
until_true 30 A "$alive_a" || fail "A has no live QUIC link to B"
until_true 30 B "$alive_b" || fail "B has no live inbound QUIC link from A's QUIC port"
grep -q "Accepted new inbound quic peer" "$work/B/log" || fail "B did not log the inbound QUIC peer"

# Data packets both ways; the per-peer counters grow on both sides.
rx_a=$(field A 'p[0]["rxBytes"]')
rx_b=$(field B 'p[0]["rxBytes"]')
ping_ok $A "$ipB" || { cat "$work/ping"; fail "A cannot ping B"; }
ping_ok $B "$ipA" || { cat "$work/ping"; fail "B cannot ping A"; }
echo "ping both ways over QUIC"
until_true 5 A 'p[0]["rxBytes"] > '"$rx_a"' + 5*100 and p[0]["txBytes"] > 0' ||
    fail "A's byte counters did not grow"
until_true 5 B 'p[0]["rxBytes"] > '"$rx_b"' + 5*100 and p[0]["txBytes"] > 0' ||
    fail "B's byte counters did not grow"

# Idle for longer than the 60 s idle time-out: only hellos (and QUIC keep-alives) pass, and the
# link must stay the very same one on both sides.
# "lastConnected" counts the seconds since the link was made.
connected_a=$(field A 'p[0]["lastConnected"]')
echo "idle for 70 s"
end=$((SECONDS + 70))
while [ $SECONDS -lt $end ]; do
    [ "$(field A "$alive_a")" = True ] || fail "A's link dropped while idle"
    [ "$(field B "$alive_b")" = True ] || fail "B's link dropped while idle"
    sleep 5
done
[ "$(field A 'p[0]["lastConnected"] >= '"$connected_a"' + 69')" = True ] ||
    fail "A's link was made anew"
[ "$(grep -c "Connected to new peer" "$work/A/log")" = 1 ] || fail "A dialled more than once"
[ "$(grep -c "Accepted new inbound quic peer" "$work/B/log")" = 1 ] ||
    fail "B accepted more than one link"
grep -q "is dead\|Stream to .* is closed\|Frame error" "$work/A/log" "$work/B/log" &&
    fail "a side saw the idle link end"
ping_ok $A "$ipB" || { cat "$work/ping"; fail "A cannot ping B after the idle time"; }

# Cut UDP between the namespaces (both directions, on A's side of the veth). Both sides must
# declare the link dead: the IHU time-out (43 s) or the QUIC idle time-out (60 s), whichever
# comes first.
ip netns exec $A nft -f - <<EOF
table inet qn_cut {
    chain in { type filter hook input priority 0; iifname "$VA" meta l4proto udp drop; }
    chain out { type filter hook output priority 0; oifname "$VA" meta l4proto udp drop; }
}
EOF
echo "UDP blocked"
cut_at=$SECONDS
until_true 120 A 'len(p)==1 and p[0]["connectionState"]!="alive"' ||
    fail "A did not declare the link dead"
until_true 120 B 'all(e["connectionState"]!="alive" for e in p)' ||
    fail "B did not declare the link dead"
echo "both sides dead after $((SECONDS - cut_at)) s"
# While UDP stays blocked, the reconnect loop keeps failing and A's entry stays static.
sleep 6
[ "$(field A "$alive_a")" = False ] || fail "A linked again through the blocked UDP"
[ "$(field A 'p[0]["type"]')" = static ] || fail "A's entry is no longer static"

ip netns exec $A nft delete table inet qn_cut
echo "UDP allowed again"
back_at=$SECONDS
# A dial that started while UDP was cut keeps resending its first packet with growing gaps
# until its 60 s handshake limit; the link is back at its next resend or the next dial.
until_true 90 A "$alive_a" || fail "the reconnect loop did not bring the link back"
until_true 30 B "$alive_b" || fail "B has no live inbound link after the reconnect"
echo "link back after $((SECONDS - back_at)) s"
[ "$(field A 'p[0]["lastConnected"] <= '"$((SECONDS - back_at + 1))"'')" = True ] ||
    fail "A's link is not a new one"
ping_ok $A "$ipB" || { cat "$work/ping"; fail "A cannot ping B after the reconnect"; }
ping_ok $B "$ipA" || { cat "$work/ping"; fail "B cannot ping A after the reconnect"; }

# SIGTERM ends both daemons.
for ns in $A $B; do
    ip netns pids "$ns" | xargs -r kill -TERM
done
for _ in $(seq 1 50); do
    [ -z "$(ip netns pids $A)$(ip netns pids $B)" ] && break
    sleep 0.1
done
echo "1 passed, 0 failed"
