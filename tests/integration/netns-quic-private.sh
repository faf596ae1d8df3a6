#!/usr/bin/env bash
# QUIC where it must not run, with real daemons in network namespaces on a veth:
#
#   qnP-$$ [fd00:52::1] ---veth--- [fd00:52::2] qnR-$$
#   QUIC port 21201                QUIC port 21202
#
# Both nodes are in one private network and name each other as quic:// peers (P also as a
# tcp:// peer, which links over TLS and shows that the two can talk). Checked: no UDP socket
# on either QUIC port, no QUIC link in either direction while the TLS link is up. Then, in
# qnP, a plain node binds 21201 and a second node on the same QUIC port fails start-up with
# the bind error and a non-zero exit status, leaving the first one running. Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"

tag=$$
P=qnP-$tag R=qnR-$tag
QP=21201 QR=21202
fail() {
    echo "FAIL: $*"
    for f in "$work"/*/log; do
        echo "--- $f"
        grep -v "DEBUG\|debug" "$f" | tail -n "${RAVELNET_TEST_LOG_LINES:-30}" || true
    done
    exit 1
}

netns_add $P $R
netns_veth $P qnp-$tag fd00:52::1 $R qnr-$tag fd00:52::2
head -c 32 /dev/urandom >"$work/network.key"

start() {  # name namespace quic-port tcp-port api-port extra-args...; pid in $work/name/pid
    local api=$5
    netns_log_level=debug start_daemon "$1" "$2" --no-tun --disable-peer-discovery -q "$3" -t "$4" \
        --api-addr 127.0.0.1:$api --jsonrpc-addr 127.0.0.1:$((api + 1)) "${@:6}"
}
peers() {  # namespace api-port -> the REST peer list (JSON)
    ip netns exec "$1" curl -sf --max-time 3 "http://127.0.0.1:$2/api/v1/admin/peers"
}
# check NS API-PORT PYTHON-EXPRESSION: the expression over `p`, the peer list, is true.
check() {
    local json
    json=$(peers "$1" "$2") || return 1
    /usr/bin/python3 -c 'import json,sys; p=json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' \
        "$json" "$3"
}
udp_bound() {  # namespace port
    ip netns exec "$1" ss -H -uln "sport = :$2" | grep -q .
}

private=(--network-name qn-net --network-key-file "$work/network.key")
start R $R $QR 21212 21280 "${private[@]}" --peers "quic://[fd00:52::1]:$QP"
start P $P $QP 21211 21280 "${private[@]}" --peers "quic://[fd00:52::2]:$QR" "tcp://[fd00:52::2]:21212"
for n in P R; do
    wait_log $n "Enabled private network mode" 30 || fail "$n did not start in private network mode"
done

# The TLS link comes up, so the two can reach each other.
tls_up='any(e["endpoint"]["proto"]=="tcp" and e["connectionState"]=="alive" for e in p)'
end=$((SECONDS + 30))
until check $P 21280 "$tls_up"; do
    [ $SECONDS -lt $end ] || fail "P's TLS link to R did not come up"
    sleep 0.5
done
# Two more connect ticks: each quic:// entry is refused every time and never links.
wait_log P "Attempting to connect to quic peer while quic is disabled" 15 ||
    fail "P did not refuse its quic peer"
wait_log R "Attempting to connect to quic peer while quic is disabled" 15 ||
    fail "R did not refuse its quic peer"
sleep 6
quic_down='all(e["connectionState"]!="alive" for e in p if e["endpoint"]["proto"]=="quic") and any(e["endpoint"]["proto"]=="quic" and e["type"]=="static" for e in p)'
check $P 21280 "$quic_down" || fail "P has a QUIC link in a private network"
check $R 21280 "$quic_down" || fail "R has a QUIC link in a private network"
check $R 21280 'not any(e["endpoint"]["proto"]=="quic" and e["type"]=="inbound" for e in p)' ||
    fail "R accepted a QUIC link in a private network"
for port in $QP $QR; do
    for ns in $P $R; do
        ! udp_bound $ns $port || fail "a UDP socket is bound on QUIC port $port in $ns"
    done
done
grep -q "Bound UDP socket for Quic" "$work/P/log" "$work/R/log" && fail "a private node bound QUIC"
kill -TERM "$(cat "$work/P/pid")"
wait "$(cat "$work/P/pid")" || true

# A second node on a QUIC port that is taken fails start-up with the bind error.
start first $P $QP 21211 21290
end=$((SECONDS + 30))
until udp_bound $P $QP; do
    [ $SECONDS -lt $end ] || fail "the first node did not bind QUIC port $QP"
    sleep 0.1
done
start second $P $QP 21215 21292
status=""
end=$((SECONDS + 30))
while [ $SECONDS -lt $end ]; do
    if ! kill -0 "$(cat "$work/second/pid")" 2>/dev/null; then
        status=0
        wait "$(cat "$work/second/pid")" || status=$?
        break
    fi
    sleep 0.1
done
[ -n "$status" ] || fail "the second node on QUIC port $QP kept running"
[ "$status" != 0 ] || fail "the second node on QUIC port $QP exited with status 0"
grep -q "Address already in use" "$work/second/log" || fail "the second node did not report the bind error"
echo "second node: exit status $status, $(grep -m1 "Address already in use" "$work/second/log")"
kill -0 "$(cat "$work/first/pid")" 2>/dev/null || fail "the first node did not survive"
udp_bound $P $QP || fail "the first node lost its QUIC port"
echo "1 passed, 0 failed"
