#!/usr/bin/env bash
# A flood of 100,000 valid routes and its clean-up never delay link liveness or the management
# API:
#
#   rvV-$$ [fd00:e::1] ---veth--- [fd00:e::2] rvW-$$   (W dials V; the flooding peer H and a
#                                                      probing peer P run in W's namespace and
#                                                      dial V over TCP)
#
# H announces 100,000 routes (each the /64 of a fresh key), holds its link until V has learned
# them, and leaves. From before the flood until V has cleaned up, P sends V a hello every
# 0.25 s and times the IHU, and V's REST API is called every 0.1 s. Every IHU comes within
# 2 s, every REST call is answered within 1 s, and neither V nor W declares a peer dead. Needs
# root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/namespaces.sh"
netns_begin "$@"

tag=$$
V=rvV-$tag W=rvW-$tag
ROUTES=${RAVELNET_FLOOD_ROUTES:-100000}
export ROUTE_FLOOD_STOP="$work/stop"

fail() {
    echo "FAIL: $*"; [ -n "${RAVELNET_KEEP_WORK:-}" ] && cp -r "$work" "$RAVELNET_KEEP_WORK"
    show_logs "${RAVELNET_TEST_LOG_LINES:-20}" V W
    for f in flood probe rest; do
        [ -f "$work/$f" ] && { echo "--- $f"; head -n 30 "$work/$f"; }
    done
    exit 1
}
netns_on_exit() {
    touch "$ROUTE_FLOOD_STOP"
    [ -n "${flooder:-}" ] && kill "$flooder" 2>/dev/null
    return 0
}

netns_add $V $W
netns_veth $V vvw-$tag fd00:e::1 $W vwv-$tag fd00:e::2

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --disable-quic --disable-peer-discovery --tun-name rv0 "${@:3}"
}
start V $V
start W $W --peers "tcp://[fd00:e::1]:9651"
ipV=$(logged_overlay_ip "$work/V/log") || fail "V did not come up"
ipW=$(logged_overlay_ip "$work/W/log") || fail "W did not come up"
echo "V is $ipV, W is $ipW"

api=http://127.0.0.1:8989/api/v1
# Routes gained and lost, as a daemon logs them: a listing of 100,000 routes would itself keep
# a loop of the daemon busy, and the test is about what the flood does.
gained() { grep -c "Acquired route" "$work/$1/log" || true; }
lost() { grep -c "Lost route" "$work/$1/log" || true; }
held() { echo $(($(gained "$1") - $(lost "$1"))); }
rss() {  # name -> its daemon's resident memory in MB
    awk '/VmRSS/ {printf "%d", $2 / 1024}' "/proc/$(cat "$work/$1/pid")/status" 2>/dev/null || echo 0
}
for _ in $(seq 1 300); do
    [ "$(held V)" -ge 1 ] && [ "$(held W)" -ge 1 ] && break
    sleep 0.2
done
[ "$(held V)" -ge 1 ] && [ "$(held W)" -ge 1 ] || fail "V and W did not learn each other's routes"

# The probes run from before the flood to the end of its clean-up.
ip netns exec $W python3 "$here/lib/route_flood.py" probe fd00:e::1 9651 500 >"$work/probe" 2>&1 &
prober=$!
ip netns exec $V python3 "$here/lib/route_flood.py" rest 500 "$api/admin" "$api/admin/peers" \
    "$api/pubkey/$ipW" >"$work/rest" 2>&1 &
rester=$!
sleep 2
before_v=$(rss V) before_w=$(rss W)

ip netns exec $W python3 "$here/lib/route_flood.py" flood fd00:e::1 9651 "$ROUTES" 600 \
    >"$work/flood" 2>&1 &
flooder=$!
peak_v=0 peak_w=0
learned=0
for _ in $(seq 1 90); do
    sleep 2
    learned=$(held V)
    peak_v=$(($(rss V) > peak_v ? $(rss V) : peak_v))
    peak_w=$(($(rss W) > peak_w ? $(rss W) : peak_w))
    [ "$learned" -gt "$ROUTES" ] && break
done
echo "V holds $learned routes, W $(held W)"
[ "$learned" -gt "$ROUTES" ] || fail "V did not learn the flood ($learned of $ROUTES)"

# H leaves; V retracts its routes and W follows (W logs each route it loses).
kill "$flooder"
wait "$flooder" 2>/dev/null || true
flooder=
left=$ROUTES
for _ in $(seq 1 90); do
    sleep 2
    peak_v=$(($(rss V) > peak_v ? $(rss V) : peak_v))
    peak_w=$(($(rss W) > peak_w ? $(rss W) : peak_w))
    left=$(held W)
    [ "$left" -le 1 ] && break
done
[ "$left" -le 1 ] || fail "the flood's routes did not leave W ($left left)"
sleep 5
echo "RSS MB: V $before_v -> peak $peak_v -> $(rss V); W $before_w -> peak $peak_w -> $(rss W)"

touch "$ROUTE_FLOOD_STOP"
wait "$prober" || fail "the probe failed"
wait "$rester" || fail "the REST caller failed"
cat "$work/probe" "$work/rest"
read -r answered asked longest < <(sed -n 's/^answered \([0-9]*\) of \([0-9]*\), longest \([0-9.]*\) s/\1 \2 \3/p' "$work/probe")
[ -n "${asked:-}" ] && [ "$asked" -ge 20 ] || fail "the probe did not run"
[ "$answered" -eq "$asked" ] || fail "V left $((asked - answered)) of $asked hellos unanswered"
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 2.0 else 1)" "$longest" ||
    fail "an IHU took $longest s"
grep -q "closed by the daemon" "$work/probe" && fail "V closed the probing peer's link"
grep -q '^longest' "$work/rest" || fail "the REST caller did not run"
if grep -qE '^(slow|failed) ' "$work/rest"; then
    fail "the REST API did not answer within 1 s"
fi
if grep -E "Peer .* is dead" "$work/V/log" "$work/W/log"; then
    fail "a link was declared dead"
fi
if grep -E "exitted|channel closed|Task ended|ended by an error" "$work/V/log"; then
    fail "a task of V ended"
fi
echo "1 passed, 0 failed"
