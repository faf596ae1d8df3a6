#!/usr/bin/env bash
# A route-request storm from a hostile peer H, and a storm of data frames to unknown
# destinations, against a real daemon V with a second, listening peer S:
#
#   rvV-$$ [fd00:d::1] ---veth--- [fd00:d::2] rvX-$$   (H and S run in X and dial V over TCP)
#
# H sends 20,000 route requests for distinct unknown /64s, then 20,000 data frames to distinct
# unknown /64s. What V sends S because of each storm within 6 s of its start stays within H's
# rate limit (a burst of 100, then 20 a second), nothing of it goes back to H, the excess is
# counted as dropped, and both links stay up. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/namespaces.sh"
netns_begin "$@"

tag=$$
V=rvV-$tag X=rvX-$tag
count=20000 window=6
# The burst and the rate per neighbour, with two seconds of slack for the clocks of the two
# sides; without a limit every request goes on, 20,000 of them.
bound=$((100 + 20 * (window + 2)))

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-40}" V
    [ -f "$work/storm" ] && { echo "--- hostile peers"; cat "$work/storm"; }
    exit 1
}

netns_add $V $X
netns_veth $V vvx-$tag fd00:d::1 $X vxv-$tag fd00:d::2
start_daemon V $V --disable-quic --disable-peer-discovery --tun-name rv0 \
    --metrics-api-address 127.0.0.1:9100
logged_overlay_ip "$work/V/log" >/dev/null || fail "V did not come up"

timeout 120 ip netns exec $X python3 -c '
import sys
sys.path.insert(0, sys.argv[1])
import hostile_peer
sys.exit(hostile_peer.route_request_storm("fd00:d::1", 9651, int(sys.argv[2]), float(sys.argv[3])))
' "$here/lib" $count $window >"$work/storm" 2>&1 || fail "the hostile peers failed"
cat "$work/storm"

for storm in requests data; do
    read -r sent other back < <(awk -v s=$storm '$1 == s { print $3, $5, $7 }' "$work/storm")
    [ -n "$other" ] || fail "no result for the $storm storm"
    [ "$other" -le $bound ] || fail "$storm storm: $other requests went on to S (at most $bound)"
    [ "$other" -ge 50 ] || fail "$storm storm: only $other requests went on to S, the burst is 100"
    [ "$back" -eq 0 ] || fail "$storm storm: $back requests went back to H"
done

dropped=$(ip netns exec $V curl -s --max-time 3 http://127.0.0.1:9100/metrics |
    awk '$1 == "ravelnet_router_route_requests_dropped" { print int($2) }')
echo "dropped: ${dropped:-none}"
[ "${dropped:-0}" -ge $((2 * count - 2 * bound)) ] || fail "the dropped requests are not counted"
if grep -E "exitted|channel closed|Task ended|ended by an error" "$work/V/log"; then
    fail "a task of V ended"
fi
ip netns pids $V | xargs -r kill -TERM
echo "1 passed, 0 failed"
