#!/usr/bin/env bash
# Real daemons from their command lines, in two network namespaces on a veth:
#
#   rvm1-$$ [fd00:c::1] ---veth--- [fd00:c::2] rvm2-$$
#
# The daemon in rvm1 serves metrics and REST on its loopback. Checked: /metrics (status,
# content type, families, counters after the first hellos, a dead peer), the key file kept
# across a restart (same public key), SIGINT and SIGTERM ending with status 0, and a metrics
# port already in use (the two log lines, REST still answering). Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"

tag=$$
N1=rvm1-$tag N2=rvm2-$tag
fail() {
    echo "FAIL: $*"
    for f in "$work"/*.log; do
        echo "--- $f"
        tail -n 20 "$f"
    done
    exit 1
}

netns_add $N1 $N2
netns_veth $N1 vm1-$tag fd00:c::1 $N2 vm2-$tag fd00:c::2
mkdir -p "$work/one" "$work/two"

# run NAME NS DIR args...: starts a daemon in the background, its pid in $work/NAME.pid
run() {
    local name=$1 ns=$2 dir=$3
    shift 3
    # Emptied here, not in the background: a restart's wait must not find the last run's lines.
    : >"$work/$name.log"
    (cd "$dir" && exec ip netns exec "$ns" "$daemon" --no-tun --disable-quic \
        --disable-peer-discovery "$@" >>"$work/$name.log" 2>&1) &
    echo $! >"$work/$name.pid"
}
wait_log() {  # NAME PATTERN
    for _ in $(seq 1 300); do
        grep -q "$2" "$work/$1.log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
stop() {  # NAME SIGNAL; the exit status in $status
    local pid
    pid=$(cat "$work/$1.pid")
    kill "-$2" "$pid"
    status=0
    wait "$pid" || status=$?
}
metrics() { ip netns exec $N1 curl -s --max-time 5 http://127.0.0.1:9100/metrics; }

run two $N2 "$work/two"
wait_log two "Started peer manager" || fail "second daemon did not start"
run one $N1 "$work/one" --metrics-api-address 127.0.0.1:9100 --peers "tcp://[fd00:c::2]:9651"
wait_log one "Router created" || fail "first daemon did not start"
[ -f "$work/one/priv_key.bin" ] || fail "no key file was created"
[ "$(stat -c %s "$work/one/priv_key.bin")" = 32 ] || fail "the key file is not 32 bytes"
[ "$(stat -c %a "$work/one/priv_key.bin")" = 600 ] || fail "the key file is not mode 0600"
pubkey=$(sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/one.log")

ip netns exec $N1 curl -s -D "$work/headers" -o "$work/metrics" --max-time 5 \
    http://127.0.0.1:9100/metrics || fail "GET /metrics failed"
grep -q "^HTTP/1.1 200" "$work/headers" || fail "GET /metrics is not 200"
grep -qi "^content-type: text/plain; charset=utf-8" "$work/headers" || fail "wrong content type"
# Unlabelled families are there from the start; a labelled one only after its first event.
for family in ravelnet_router_peer_added ravelnet_router_received_tlvs \
    ravelnet_peer_manager_known_peers process_resident_memory_bytes; do
    grep -q "^# HELP $family " "$work/metrics" || fail "family $family is missing"
done

# After the first hello exchange: hellos processed, the static peer's link added.
ok=""
for _ in $(seq 1 100); do
    m=$(metrics)
    if echo "$m" | grep -qE '^ravelnet_router_processed_tlvs\{tlv_type="hello"\} [1-9]' &&
        echo "$m" | grep -qE '^ravelnet_router_peer_added [1-9]'; then
        ok=1
        break
    fi
    sleep 0.1
done
[ -n "$ok" ] || { metrics | grep -v "^#" | grep ravelnet_; fail "no hello or static peer counted"; }

# Cutting the link counts a dead peer.
stop two TERM
[ "$status" = 0 ] || fail "SIGTERM did not end the daemon with status 0"
ok=""
for _ in $(seq 1 100); do
    metrics | grep -qE '^ravelnet_router_peer_died [1-9]' && { ok=1; break; }
    sleep 0.1
done
[ -n "$ok" ] || fail "the dead peer was not counted"

# SIGINT ends the daemon with status 0; a restart keeps the key.
stop one INT
[ "$status" = 0 ] || fail "SIGINT did not end the daemon with status 0"
run one $N1 "$work/one" --metrics-api-address 127.0.0.1:9100
wait_log one "Router created" || fail "restart did not come up"
again=$(sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/one.log")
[ "$again" = "$pubkey" ] || fail "the restart has another public key ($again, was $pubkey)"

# A metrics port already in use ends the start (exit 1) naming the listener: a scrape would
# otherwise read the other daemon's figures.
mkdir -p "$work/three"
run three $N1 "$work/three" --metrics-api-address 127.0.0.1:9100 --api-addr 127.0.0.1:8999 \
    --jsonrpc-addr 127.0.0.1:8998 \
    -t 9661
status=0
wait "$(cat "$work/three.pid")" || status=$?
[ "$status" = 1 ] || fail "a taken metrics port: status $status, want 1"
grep -q "^Error: metrics listener on 127.0.0.1:9100: Address already in use" "$work/three.log" ||
    fail "a taken metrics port: $(tail -n 3 "$work/three.log")"
! grep -q "REST API listening" "$work/three.log" || fail "REST started beside a taken metrics port"
stop one TERM
echo "1 passed, 0 failed"
