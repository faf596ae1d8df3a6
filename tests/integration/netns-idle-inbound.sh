#!/usr/bin/env bash
# Inbound connections that never speak, against a real daemon in a namespace of its own:
#
#   rvi-$$: ravelnet-private (REST on 127.0.0.1:8989, peers on [::]:9651) <- 2,000 idle
#           TCP clients from [::1]
#
# Checked: while 2,000 connections sit idle the daemon's resident memory stays bounded and
# the REST API answers every poll; after they close, memory comes back near idle and the API
# still answers. The figures are printed. Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"

tag=$$
NS=rvi-$tag
fail() {
    echo "FAIL: $*"
    echo "RSS idle ${idle:-?} kB, peak ${peak:-?} kB, last ${after:-?} kB"
    tail -n 30 "$work/daemon.log" || true
    exit 1
}

netns_add $NS
# Under AddressSanitizer freed memory would sit in its quarantine: let it go back at once.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0:allocator_release_to_os_interval_ms=500"
(cd "$work" && ulimit -n 8192 && exec ip netns exec "$NS" "$daemon" --no-tun --disable-quic \
    --disable-peer-discovery --api-addr 127.0.0.1:8989 >"$work/daemon.log" 2>&1) &
pid=$!
for _ in $(seq 1 300); do
    grep -q "Started peer manager" "$work/daemon.log" 2>/dev/null && break
    sleep 0.1
done
grep -q "Started peer manager" "$work/daemon.log" || fail "the daemon did not start"
# The daemon itself, not the ip netns exec wrapper (it execs, so they are one).
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
api() { ip netns exec "$NS" curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
    http://127.0.0.1:8989/api/v1/admin; }
[ "$(api)" = 200 ] || fail "REST does not answer at the start"

# The clients: open 2,000 connections, hold them while the test polls, close on request.
cat >"$work/clients.py" <<'PY'
import os, resource, socket, sys, time
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, n + 64))
socks = []
for _ in range(n):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(("::1", 9651))
    socks.append(s)
open(sys.argv[2], "w").write("open\n")
while not os.path.exists(sys.argv[3]):
    time.sleep(0.1)
for s in socks:
    s.close()
PY
# A first round of 300, held past the first-frame limit: every thread and path of the daemon
# has run once, so that idle is measured after what a first connection costs for good (thread
# stacks, pools).
ip netns exec "$NS" python3 "$work/clients.py" 300 "$work/warm" "$work/warm-release" &
warm=$!
sleep 12
touch "$work/warm-release"
wait "$warm" || true
sleep 6
idle=$(rss)

ip netns exec "$NS" python3 "$work/clients.py" 2000 "$work/opened" "$work/release" &
clients=$!
for _ in $(seq 1 300); do
    [ -f "$work/opened" ] && break
    sleep 0.1
done
[ -f "$work/opened" ] || fail "the clients could not open their connections"

# 15 s with the connections open (past the first-frame limit): the API answers every poll.
peak=$(rss)
failed=0
for _ in $(seq 1 30); do
    [ "$(api)" = 200 ] || failed=$((failed + 1))
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.5
done
touch "$work/release"
wait "$clients" || true
echo "RSS idle ${idle} kB, peak with 2000 idle connections ${peak} kB"
[ "$failed" = 0 ] || fail "REST did not answer $failed of 30 polls while connections were open"

# Memory comes back near idle once they are gone (the connect loop's tick gives freed memory
# back); the API keeps answering meanwhile.
# Near idle: within 16 MB (before, 2,000 connections left some 250 MB behind for good; under
# AddressSanitizer its own allocator keeps some of what was freed).
near=$((idle + 16384))
after=$(rss)
for _ in $(seq 1 40); do
    [ "$(api)" = 200 ] || fail "REST did not answer after the connections closed"
    after=$(rss)
    [ "$after" -le "$near" ] && break
    sleep 0.5
done
echo "RSS idle ${idle} kB, peak with 2000 idle connections ${peak} kB, after they closed ${after} kB"
grep -c "Refusing inbound connections" "$work/daemon.log" | sed 's/^/refusal log lines: /'
# Bounded: 2,000 idle connections before this cost some 250 MB.
[ "$peak" -le $((idle + 65536)) ] || fail "RSS grew from $idle kB to $peak kB"
[ "$after" -le "$near" ] || fail "RSS stayed at $after kB after the connections closed (idle $idle kB)"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "the daemon ended with status $status"
echo "PASS"
