#!/usr/bin/env bash
# Load on the REST API, run by hand (not by CI): a daemon in its own network namespace, and
# wrk with 50 keep-alive connections against GET /api/v1/admin and GET /api/v1/admin/peers,
# 10 seconds each. Prints requests per second and latency percentiles; fails when any request
# failed (a socket error or a status that is not 2xx). Build the daemon as Release for figures
# worth reporting, and note the machine's load (printed before and after).
#
#   bench/rest-load.sh BUILD_DIR [SECONDS] [CONNECTIONS] [THREADS]
#
# With CPUS set (a taskset list such as 0-3), the daemon runs on those CPUs only; its runtime
# then starts one worker per CPU, which shows how the tail latency depends on the worker count.
#
# Needs root (for the namespace) and wrk.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [SECONDS] [CONNECTIONS] [THREADS]}" && pwd)
seconds=${2:-10}
connections=${3:-50}
threads=${4:-4}
daemon="$build/src/ravelnet-private"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing"; exit 1; }

ns=rcL-$$
api=127.0.0.1:8989
work=$(mktemp -d -t ravelnet-rest-load.XXXXXX)
cleanup() {
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
    sleep 0.3
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
(cd "$work" && RUST_LOG=warn exec ip netns exec "$ns" "${pin[@]}" "$daemon" --no-tun \
    --disable-quic --disable-peer-discovery >"$work/log" 2>&1) &
in_ns() { ip netns exec "$ns" "$@"; }
up=""
for _ in $(seq 1 100); do
    in_ns curl -s --max-time 1 -o /dev/null "http://$api/api/v1/admin" && { up=1; break; }
    sleep 0.1
done
[ -n "$up" ] || { tail "$work/log"; echo "the daemon does not answer"; exit 1; }
# A few peers, so that the list is not empty (nothing listens there: they stay unconnected).
for i in 1 2 3 4 5; do
    in_ns curl -s --max-time 2 -o /dev/null -H 'Content-Type: application/json' \
        --data-binary "{\"endpoint\":\"tcp://[fd00:7263::$i]:9651\"}" "http://$api/api/v1/admin/peers"
done

echo "load before: $(uptime)"
failed=0
for path in /api/v1/admin /api/v1/admin/peers; do
    echo "== GET $path: $connections connections, $threads threads, ${seconds}s"
    in_ns wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://$api$path" \
        >"$work/wrk.out" 2>&1 || { cat "$work/wrk.out"; failed=1; continue; }
    rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/wrk.out")
    p50=$(awk '$1 == "50%" { print $2 }' "$work/wrk.out")
    p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.out")
    total=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.out")
    echo "requests $total, requests/s $rps, p50 $p50, p99 $p99"
    if grep -E "Non-2xx|Socket errors" "$work/wrk.out"; then
        failed=1
    fi
done
echo "load after: $(uptime)"
if ! kill -0 "$(ip netns pids "$ns" | head -n 1)" 2>/dev/null; then
    echo "the daemon is gone"
    tail "$work/log"
    failed=1
fi
[ "$failed" = 0 ] && echo "no failed request" || { echo "FAILED requests"; exit 1; }
