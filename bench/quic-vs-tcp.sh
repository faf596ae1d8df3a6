#!/usr/bin/env bash
# Bulk data over one overlay link between two namespaces, once with the link on QUIC only and
# once on TCP only, side by side:
#
#   qbA-$$ [fd00:53::1] ---veth (MTU 1500)--- [fd00:53::2] qbB-$$
#
# For each transport: two fresh daemons (B listens, A dials quic:// or tcp://; the other
# transport is switched off), a ping until the route stands, then iperf3 over the overlay
# addresses from A to B. Reported per run: iperf3's receiver rate in Mbit/s, and the CPU
# seconds (utime + stime from /proc/PID/stat) both daemons spent during the iperf3 run.
# Run by hand (not by CI), as root, preferably on a Release build:
#
#   bench/quic-vs-tcp.sh BUILD_DIR
#
# Environment: DURATION (s per iperf3 run, 10), STREAMS (iperf3 -P, 1), ROUNDS (runs per
# transport, alternating, 2), KEEP_WORK=1 keeps the work dir with the daemon logs, PERF=1
# records a call-graph profile of both daemons during each iperf3 run (perf.data in the
# run's dir; implies KEEP_WORK=1; read it with `perf report -i DIR/perf.data`).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
daemon="$build/src/ravelnet-private"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 missing"; exit 1; }
DURATION=${DURATION:-10}
STREAMS=${STREAMS:-1}
ROUNDS=${ROUNDS:-2}
PERF=${PERF:-0}
[ "$PERF" = 1 ] && KEEP_WORK=1

tag=$$
A=qbA-$tag B=qbB-$tag
work=$(mktemp -d)
pids=()
stop_daemons() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}
cleanup() {
    stop_daemons
    for ns in $A $B; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work dir: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

for ns in $A $B; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done
ip link add qba-$tag netns $A type veth peer name qbb-$tag netns $B
ip -n $A addr add fd00:53::1/64 dev qba-$tag nodad
ip -n $B addr add fd00:53::2/64 dev qbb-$tag nodad
ip -n $A link set qba-$tag up
ip -n $B link set qbb-$tag up

start() {  # dir namespace args...; appends the daemon's pid to pids
    local dir=$1 ns=$2
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && RUST_LOG=${RAVELNET_BENCH_LOG:-info} exec ip netns exec "$ns" "$daemon" \
        --disable-peer-discovery --tun-name qb0 -q 21301 -t 21311 \
        --api-addr 127.0.0.1:21380 --jsonrpc-addr 127.0.0.1:21381 "$@" >"$dir/log" 2>&1) &
    pids+=($!)
}
overlay_ip() {  # log -> address, waiting at most 30 s
    for _ in $(seq 1 300); do
        local ip
        ip=$(sed -n 's/.*Node overlay IP: \([0-9a-f:]*\).*/\1/p' "$1" | head -n 1)
        [ -n "$ip" ] && { echo "$ip"; return 0; }
        sleep 0.1
    done
    return 1
}
cpu_ticks() {  # pids... -> utime + stime summed, in clock ticks
    local sum=0
    for pid in "$@"; do
        local f
        read -r -a f <"/proc/$pid/stat"
        # Field 2 (the name) has no spaces here; utime and stime are fields 14 and 15.
        sum=$((sum + f[13] + f[14]))
    done
    echo $sum
}

hz=$(getconf CLK_TCK)
results="$work/results"
: >"$results"
run() {  # transport round
    local proto=$1 round=$2 dir="$work/$1-$2" only
    if [ "$proto" = quic ]; then only=(); else only=(--disable-quic); fi
    # The API and RPC ports only need to differ per namespace, so both daemons use the same.
    start "$dir/b" $B "${only[@]}"
    local port=21311
    [ "$proto" = quic ] && port=21301
    start "$dir/a" $A "${only[@]}" --peers "$proto://[fd00:53::2]:$port"
    local ipB
    ipB=$(overlay_ip "$dir/b/log") || { echo "B did not come up"; tail "$dir/b/log"; exit 1; }
    overlay_ip "$dir/a/log" >/dev/null || { echo "A did not come up"; tail "$dir/a/log"; exit 1; }
    ip netns exec $A ping -6 -c 1 -w 30 "$ipB" >/dev/null 2>&1 ||
        { echo "no route A -> B over $proto"; tail "$dir/a/log"; exit 1; }
    ip netns exec $B iperf3 -s -1 -B "$ipB" >"$dir/iperf-server" 2>&1 &
    local server=$!
    sleep 0.5
    local before after
    local perf=""
    if [ "$PERF" = 1 ]; then
        perf record -q -F 999 -g -o "$dir/perf.data" -p "$(IFS=,; echo "${pids[*]}")" \
            >/dev/null 2>&1 &
        perf=$!
        sleep 0.5
    fi
    before=$(cpu_ticks "${pids[@]}")
    ip netns exec $A timeout $((DURATION + 30)) iperf3 -c "$ipB" -t "$DURATION" -P "$STREAMS" \
        -J >"$dir/iperf.json" || { echo "iperf3 over $proto failed"; exit 1; }
    after=$(cpu_ticks "${pids[@]}")
    if [ -n "$perf" ]; then
        kill -INT "$perf"
        wait "$perf" || true
    fi
    wait $server 2>/dev/null || true
    local mbit
    mbit=$(python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e6))' "$dir/iperf.json")
    local cpu
    cpu=$(python3 -c "print(round(($after - $before) / $hz, 2))")
    local drops
    drops=$(for ns in $A $B; do ip netns exec $ns nstat -az UdpRcvbufErrors UdpSndbufErrors \
        Udp6RcvbufErrors Udp6SndbufErrors | awk 'NR>1 && $2>0 {printf " %s=%s", $1, $2}'; done)
    printf "%-5s round %d: %6s Mbit/s, daemons %6s CPU s in %s s;%s\n" "$proto" "$round" \
        "$mbit" "$cpu" "$DURATION" "${drops:- no UDP buffer drops}"
    echo "$proto $mbit $cpu" >>"$results"
    stop_daemons
}

echo "load before: $(uptime)"
for round in $(seq 1 "$ROUNDS"); do
    run tcp "$round"
    run quic "$round"
done
echo "load after: $(uptime)"
python3 - "$results" "$DURATION" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1])]
avg = {}
for proto in ("tcp", "quic"):
    r = [(float(m), float(c)) for p, m, c in rows if p == proto]
    avg[proto] = (sum(m for m, _ in r) / len(r), sum(c for _, c in r) / len(r))
    mb, cpu = avg[proto]
    print(f"{proto:5s} mean: {mb:8.0f} Mbit/s, {cpu:6.2f} CPU s, {mb * float(sys.argv[2]) / cpu if cpu else 0:8.0f} Mbit per CPU s")
print(f"QUIC / TCP throughput: {100 * avg['quic'][0] / avg['tcp'][0]:.0f} %")
EOF
