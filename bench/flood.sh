#!/usr/bin/env bash
# Flood benchmark, run by hand as root (not by CI): a victim daemon V, an honest daemon W that
# dials V, and hand-written hostile peers (tests/integration/lib/flood_peer.py) in a third
# namespace X, each with a veth of its own to V:
#
#   flW [fd00:f1::2] ---veth--- [fd00:f1::1] flV [fd00:f2::1] ---veth--- [fd00:f2::2] flX
#
# For every attack, V and W are started afresh (QUIC and discovery off, so the links are exactly
# these), the attack runs, and the script waits AFTER seconds more for the clean-up. Reported
# per attack: V's and W's RSS before the attack, at its peak and at the end; the longest answer
# of V's REST API (GET /api/v1/admin, polled every 0.25 s); whether the honest V-W link stayed
# up (neither side logged the other dead or its stream closed, and W still pings V); and the
# counts sent by the attacker and forwarded by V (what "forwarded" counts is said per attack).
#
# Attacks (ATTACKS, default "1 2 3 4 5 6a 6b 6c 6q"):
#   1   S links with a 4 KiB receive buffer, announces its /64 and never reads (a hello and an
#       IHU every 5 s keep it alive); H sends FRAMES data frames of 1,200 bytes for S's subnet.
#       Forwarded: V's "forward" verdicts, and what V's full queue towards S dropped.
#   2   H announces ROUTES distinct valid /64s (each the overlay subnet of a fresh key) and
#       stays. Forwarded: the routes W then holds (selected and fallback).
#   3   As 2, then H closes its link once V holds the routes; the clean-up is watched.
#       Forwarded: the routes V and W still hold at the end.
#   4   H sends REQUESTS route requests for distinct unknown /64s. Forwarded: the route
#       requests W received from V.
#   5   A daemon M in X sends INITS (256) messages of 256 KiB to V over a link slowed to
#       1 Mbit/s, so that they stay in reassembly; then W sends one honest message to V.
#       Forwarded: how long the honest message took to be received (or "lost" after 30 s).
#   6a  FRAMES garbage sealed packets from an unknown source for V's own address.
#   6b  FRAMES packets for random /64s that nobody owns.
#   6c  FRAMES packets for W's address with hop limit 1.
#       Forwarded (6a-6c): V's routing verdicts.
#   6q  QUIC_HANDSHAKES (2000) real QUIC handshakes on V's UDP port (V listens for QUIC in
#       this one), 64 at a time, each held 20 s without a stream (bench/bench_quic_flood,
#       built with -DRAVELNET_BENCH=ON). Forwarded: the handshakes that finished, and how many
#       V still kept open at the end of the hold.
#
# Usage: bench/flood.sh BUILD_DIR   (a Release build: cmake -DCMAKE_BUILD_TYPE=Release)
# Environment: ATTACKS, FRAMES (400000), ROUTES (100000), REQUESTS (100000), INITS (256),
#   QUIC_HANDSHAKES (2000), QUIC_FLOOD (the flood tool, by default that of BUILD_DIR), AFTER
#   (30 s), KEEP_LOGS=1 keeps the work directory.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
daemon="$build/src/ravelnet-private"
here=$(cd "$(dirname "$0")" && pwd)
peer="$here/../tests/integration/lib/flood_peer.py"
[ -x "$daemon" ] || { echo "no daemon at $daemon"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces, TUN)"; exit 1; }
for tool in python3 curl ping tc; do
    command -v $tool >/dev/null || { echo "$tool missing"; exit 1; }
done

ATTACKS=${ATTACKS:-"1 2 3 4 5 6a 6b 6c 6q"}
QUIC_HANDSHAKES=${QUIC_HANDSHAKES:-2000}
FRAMES=${FRAMES:-400000}
ROUTES=${ROUTES:-100000}
REQUESTS=${REQUESTS:-100000}
INITS=${INITS:-256}
AFTER=${AFTER:-30}

tag=$$
V=flV-$tag W=flW-$tag X=flX-$tag
work=$(mktemp -d /tmp/flood.XXXXXX)

stop_all() {
    local ns
    for ns in $V $W $X; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
    done
    sleep 0.5
    for ns in $V $W $X; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    done
}
cleanup() {
    jobs -p | xargs -r kill 2>/dev/null || true
    stop_all
    for ns in $V $W $X; do ip netns del "$ns" 2>/dev/null || true; done
    if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "logs in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

for ns in $V $W $X; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done
veth() {  # ns-a dev-a addr-a ns-b dev-b addr-b
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
    ip -n "$1" addr add "$3/64" dev "$2" nodad
    ip -n "$4" addr add "$6/64" dev "$5" nodad
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}
veth $V fvw-$tag fd00:f1::1 $W fwv-$tag fd00:f1::2
veth $V fvx-$tag fd00:f2::1 $X fxv-$tag fd00:f2::2

start() {  # name namespace args...
    local name=$1 ns=$2 quic=(--disable-quic)
    shift 2
    [ "${quic_on:-0}" = 1 ] && quic=()
    mkdir -p "$work/$name"
    (cd "$work/$name" && RUST_LOG=info exec ip netns exec "$ns" "$daemon" "${quic[@]}" \
        --disable-peer-discovery --tun-name rv0 "$@" >>"$work/$name/log" 2>&1) &
    echo $! >"$work/$name/pid"
}
overlay_ip() {  # name
    for _ in $(seq 1 300); do
        local ip
        ip=$(sed -n 's/.*Node overlay IP: \([0-9a-f:]*\).*/\1/p' "$work/$1/log" | head -n 1)
        [ -n "$ip" ] && { echo "$ip"; return 0; }
        sleep 0.1
    done
    return 1
}
pubkey() { sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/$1/log" | head -n 1; }
wait_log() {  # name pattern seconds
    local end=$((SECONDS + $3))
    while [ $SECONDS -lt $end ]; do
        grep -q "$2" "$work/$1/log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
rss_mib() {  # name
    awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$(cat "$work/$1/pid")/status" 2>/dev/null ||
        echo 0
}
metric() {  # namespace name-and-labels: the sample's value, 0 when absent
    { ip netns exec "$1" curl -s --max-time 10 http://127.0.0.1:9101/metrics 2>/dev/null || true; } |
        awk -v m="$2" '$1 == m {v = $2} END {printf "%d", v + 0}'
}
routes() {  # namespace: selected + fallback routes
    local n=0 kind
    for kind in selected fallback; do
        n=$((n + $(ip netns exec "$1" curl -s --max-time 30 \
            "http://127.0.0.1:8989/api/v1/admin/routes/$kind" |
            python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' 2>/dev/null || echo 0)))
    done
    echo $n
}
subnet_of() {
    python3 -c 'import ipaddress,sys; print(ipaddress.ip_network(sys.argv[1] + "/64", strict=False).compressed)' "$1"
}
selected_has() {  # namespace subnet
    ip netns exec "$1" curl -s --max-time 5 http://127.0.0.1:8989/api/v1/admin/routes/selected |
        python3 -c 'import json,sys; sys.exit(0 if sys.argv[1] in [r["subnet"] for r in json.load(sys.stdin)] else 1)' "$2" 2>/dev/null
}

# Samples the two RSS figures and the REST answer time until $work/stop exists.
sample() {
    : >"$work/rss"
    : >"$work/rest"
    while [ ! -e "$work/stop" ]; do
        echo "$(rss_mib V) $(rss_mib W)" >>"$work/rss"
        sleep 0.2
    done &
    samplers=$!
    while [ ! -e "$work/stop" ]; do
        ip netns exec $V curl -s -o /dev/null --max-time 30 -w '%{time_total}\n' \
            http://127.0.0.1:8989/api/v1/admin >>"$work/rest" 2>/dev/null || echo 30 >>"$work/rest"
        sleep 0.25
    done &
    samplers="$samplers $!"
}

begin() {  # [quic]: start V (listening for QUIC too with "quic") and W afresh, linked
    stop_all
    rm -rf "$work/V" "$work/W" "$work/M" "$work/stop"
    quic_on=${1:+1} start V $V --metrics-api-address 127.0.0.1:9101
    start W $W --peers "tcp://[fd00:f1::1]:9651" --metrics-api-address 127.0.0.1:9101
    ipV=$(overlay_ip V) && ipW=$(overlay_ip W) || { echo "daemons did not come up"; exit 1; }
    wait_log W "Connected to new peer" 30 || { echo "W did not link to V"; exit 1; }
    sleep 2
    before="$(rss_mib V) $(rss_mib W)"
    sample
}

# Ends the sampling after the clean-up window and prints the attack's row.
finish() {  # name sent forwarded
    sleep "$AFTER"
    after="$(rss_mib V) $(rss_mib W)"
    touch "$work/stop"
    # shellcheck disable=SC2086
    wait $samplers 2>/dev/null || true
    local peakV peakW rest up=yes
    peakV=$(awk '$1 > m {m = $1} END {print m + 0}' "$work/rss")
    peakW=$(awk '$2 > m {m = $2} END {print m + 0}' "$work/rss")
    rest=$(awk '$1 > m {m = $1} END {printf "%.3f", m}' "$work/rest")
    if grep -E "is dead|Stream to .* is closed" "$work/W/log" | grep -q . ||
        grep -E "is dead|Stream to .* is closed" "$work/V/log" | grep -q "fd00:f1::"; then
        up=no
    fi
    ip netns exec $W ping -6 -c 2 -i 0.3 -w 5 "$ipV" >/dev/null 2>&1 || up="$up (no ping)"
    set -- "$1" "$2" "$3" $before $after
    printf '%-4s | %5s %6s %5s | %5s %6s %5s | %7s s | %-4s | %-10s | %s\n' "$1" "$4" "$peakV" \
        "$6" "$5" "$peakW" "$7" "$rest" "$up" "$2" "$3"
}

hostile() {  # mode args... (in X, towards V)
    ip netns exec $X python3 "$peer" "$1" fd00:f2::1 9651 "${@:2}"
}
sent_of() { sed -n 's/^sent \([0-9]*\).*/\1/p' "$1" | tail -n 1; }

attack_1() {
    begin
    head -c 32 /dev/urandom >"$work/s.key"
    read -r skey saddr < <("$daemon" --key-file "$work/s.key" inspect --json |
        python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["publicKey"], j["address"])')
    hostile stuck "$skey" "$saddr" $((AFTER + 300)) >"$work/stuck" 2>&1 &
    local job=$!
    local subnet dst
    subnet=$(subnet_of "$saddr")
    for _ in $(seq 1 100); do selected_has $V "$subnet" && break; sleep 0.1; done
    dst=$(python3 -c 'import ipaddress,sys; print(ipaddress.ip_address(sys.argv[1]) + 7)' "$saddr")
    hostile data "$dst" "$FRAMES" 1200 >"$work/out" 2>&1 || true
    local fwd drop
    fwd=$(metric $V 'ravelnet_router_packets_routed{verdict="forward"}')
    drop=$(metric $V 'ravelnet_peer_manager_peer_queue_drops{queue="data"}')
    finish 1 "$(sent_of "$work/out")" "$fwd fwd, $drop dropped at S's queue"
    kill $job 2>/dev/null || true
}

# Until V's count of processed updates stops growing (checked every 2 s, at most 120 s).
until_updates_settle() {
    local last=-1 now
    for _ in $(seq 1 60); do
        sleep 2
        now=$(metric $V 'ravelnet_router_processed_tlvs{tlv_type="update"}')
        [ "$now" = "$last" ] && return 0
        last=$now
    done
}

attack_2() {
    begin
    hostile routes "$ROUTES" $((AFTER + 300)) >"$work/out" 2>&1 &
    local job=$!
    until_updates_settle
    finish 2 "$(sent_of "$work/out")" "W holds $(routes $W) routes"
    kill $job 2>/dev/null || true
}

attack_3() {
    begin
    hostile routes "$ROUTES" 600 >"$work/out" 2>&1 &
    local job=$!
    until_updates_settle
    # H leaves: its process ends and the kernel closes its socket.
    ip netns pids $X | xargs -r kill -KILL 2>/dev/null || true
    wait $job 2>/dev/null || true
    finish 3 "$(sent_of "$work/out")" "left: V $(routes $V), W $(routes $W) routes"
}

attack_4() {
    begin
    hostile requests "$REQUESTS" >"$work/out" 2>&1 || true
    sleep 5
    finish 4 "$(sent_of "$work/out")" \
        "W got $(metric $W 'ravelnet_router_processed_tlvs{tlv_type="route_request"}') requests"
}

attack_5() {
    begin
    start M $X --peers "tcp://[fd00:f2::1]:9651"
    wait_log M "Connected to new peer" 30 || { echo "M did not link to V"; return; }
    local pkV id state t0 took=lost i
    pkV=$(pubkey V)
    ip netns exec $X tc qdisc add dev fxv-$tag root tbf rate 1mbit burst 32kbit latency 400ms ||
        echo "(attack 5: the link from M could not be slowed)"
    head -c $((256 * 1024)) /dev/urandom >"$work/big"
    for i in $(seq 1 "$INITS"); do
        timeout 10 ip netns exec $X "$daemon" message send --msg-path "$work/big" "$pkV" \
            >/dev/null 2>&1 || true
    done
    sleep 2
    id=$(timeout 10 ip netns exec $W "$daemon" message send "$pkV" "honest" 2>/dev/null |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' 2>/dev/null || true)
    t0=$SECONDS
    while [ -n "$id" ] && [ $((SECONDS - t0)) -lt 30 ]; do
        state=$(ip netns exec $W curl -s --max-time 5 \
            "http://127.0.0.1:8989/api/v1/messages/status/$id" |
            python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["state"]))' \
                2>/dev/null || true)
        case "$state" in
            '"received"' | '"read"')
                took="received in $((SECONDS - t0)) s"
                break
                ;;
        esac
        sleep 0.5
    done
    ip netns exec $X tc qdisc del dev fxv-$tag root 2>/dev/null || true
    finish 5 "$INITS" "honest message $took"
}

verdicts() {
    local v out=""
    for v in forward ttl_expired no_route local; do
        out="$out $v=$(metric $V "ravelnet_router_packets_routed{verdict=\"$v\"}")"
    done
    echo "${out# }"
}
attack_6a() {
    begin
    hostile data "$ipV" "$FRAMES" 1200 >"$work/out" 2>&1 || true
    finish 6a "$(sent_of "$work/out")" "$(verdicts)"
}
attack_6b() {
    begin
    hostile data random "$FRAMES" 1200 >"$work/out" 2>&1 || true
    finish 6b "$(sent_of "$work/out")" "$(verdicts)"
}
attack_6q() {
    begin quic
    local flood=${QUIC_FLOOD:-$build/bench/bench_quic_flood}
    [ -x "$flood" ] || { echo "6q: no $flood (configure with -DRAVELNET_BENCH=ON)"; return; }
    ip netns exec $X "$flood" fd00:f2::1 9651 "$QUIC_HANDSHAKES" 20 >"$work/out" 2>&1 || true
    finish 6q "$(sent_of "$work/out")" "$(sed -n 's/^sent [0-9]* handshakes, //p' "$work/out"), \
$(grep -o 'still open.*' "$work/out")"
}

attack_6c() {
    begin
    hostile data "$ipW" "$FRAMES" 1200 1 >"$work/out" 2>&1 || true
    finish 6c "$(sent_of "$work/out")" "$(verdicts)"
}

echo "FRAMES=$FRAMES ROUTES=$ROUTES REQUESTS=$REQUESTS INITS=$INITS AFTER=${AFTER}s"
echo "RSS in MiB: before, peak, after."
printf '%-4s | %-18s | %-18s | %-9s | %-4s | %-10s | %s\n' "" "V RSS" "W RSS" "REST max" \
    "link" "sent" "forwarded"
for a in $ATTACKS; do
    declare -F "attack_$a" >/dev/null || { echo "no attack $a"; continue; }
    "attack_$a"
done
