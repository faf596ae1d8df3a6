#!/usr/bin/env bash
# A peer that announces more routes than its limit is cut off; the honest neighbour keeps its
# link and its routes:
#
#   rvV-$$ [fd00:d::1] ---veth--- [fd00:d::2] rvW-$$   (W dials V; the flooding peer H runs in
#                                                      W's namespace and dials V over TCP)
#
# V runs with a limit of 300 routes per peer and 2000 in the table. H announces 1000 valid
# routes (each the /64 of a fresh key). V closes H's link with a warning naming H and the
# limit, and forgets the inbound entry; W's link and routes stay, and V and W still reach each
# other. Then a low-order key's updates are dropped where they enter, and never relayed. Needs
# root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/namespaces.sh"
. "$here/lib/routes.sh"
netns_begin "$@"

tag=$$
V=rvV-$tag W=rvW-$tag

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-40}" V W
    for f in flood lowo; do
        [ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; }
    done
    exit 1
}

netns_add $V $W
netns_veth $V vvw-$tag fd00:d::1 $W vwv-$tag fd00:d::2

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --disable-quic --disable-peer-discovery --tun-name rv0 "${@:3}"
}
start V $V --max-routes-per-peer 300 --max-routes 2000
start W $W --peers "tcp://[fd00:d::1]:9651"
ipV=$(logged_overlay_ip "$work/V/log") || fail "V did not come up"
ipW=$(logged_overlay_ip "$work/W/log") || fail "W did not come up"
echo "V is $ipV, W is $ipW"

subnetV=$(subnet_of "$ipV")
subnetW=$(subnet_of "$ipW")
wait_route $V "$subnetW" 60 || fail "V did not learn W's route"
wait_route $W "$subnetV" 10 || fail "W did not learn V's route"

ip netns exec $W python3 "$here/lib/route_flood.py" flood fd00:d::1 9651 1000 20 \
    >"$work/flood" 2>&1 &
flooder=$!
wait_log V "announced more than 300 routes" 60 || fail "V did not cut the flooding peer off"
wait $flooder || fail "the flooding peer failed"
grep -q "closed by the daemon" "$work/flood" || fail "V did not close the flooding peer's link"
# The warning names the peer (a TCP link from W's address) and the limit.
grep "announced more than 300 routes" "$work/V/log" | grep -q "fd00:d::2" ||
    fail "the warning does not name the peer"
wait_log V "Forgetting peer whose link was closed for its routes" 10 ||
    fail "V did not forget the inbound entry"
[ "$(grep -c 'announced more than 300 routes' "$work/V/log")" -eq 1 ] ||
    fail "the peer was cut off more than once"

# W kept its link and its routes; V holds no more of H's routes than the limit, and its table
# never went past its own limit.
held=$(selected $V | wc -l)
echo "V holds $held selected routes after the cut"
[ "$held" -le 302 ] || fail "V holds $held routes, more than the limit allows"
selected $V | grep -qx "$subnetW" || fail "V lost W's route"
selected $W | grep -qx "$subnetV" || fail "W lost V's route"
if grep -E "Peer .* is dead" "$work/V/log" "$work/W/log"; then
    fail "an honest link was declared dead"
fi
ip netns exec $W ping -6 -c 3 -i 0.3 -w 10 "$ipV" >"$work/ping" 2>&1 || { cat "$work/ping"; fail "W cannot ping V"; }

# The routes H gave are retracted and leave W too.
for _ in $(seq 1 300); do
    [ "$(selected $W | wc -l)" -le 2 ] && break
    sleep 0.1
done
[ "$(selected $W | wc -l)" -le 2 ] || fail "W still holds the flooding peer's routes"

# Updates from low-order keys: dropped where they enter, the link holds, nothing is relayed.
ip netns exec $W python3 "$here/lib/route_flood.py" low-order fd00:d::1 9651 15 \
    >"$work/lowo" 2>&1 &
lowo=$!
for _ in $(seq 1 300); do
    grep -q "^valid " "$work/lowo" && break
    sleep 0.1
done
lowo_subnets=$(python3 - "$here/lib" <<'EOF'
import ipaddress, sys
sys.path.insert(0, sys.argv[1])
import hostile_peer as hp
for key in hp.LOW_ORDER_KEYS:
    print(ipaddress.IPv6Network((hp.overlay_address(key)[:8] + bytes(8), 64)).compressed)
EOF
)
for s in $lowo_subnets; do
    selected $V | grep -qx "$s" && fail "V installed the low-order route $s"
    selected $W | grep -qx "$s" && fail "V relayed the low-order route $s to W"
done
# The valid update sent after them is learned and relayed: the path was not stopped.
valid=$(sed -n 's/^valid //p' "$work/lowo")
[ -n "$valid" ] || fail "the low-order run sent no valid update"
wait_route $W "$valid" 10 || fail "W did not learn the valid route sent after them"
wait $lowo || fail "a hello went unanswered after a low-order update"

if grep -E "exitted|channel closed|Task ended|ended by an error" "$work/V/log"; then
    fail "a task of V ended"
fi
echo "1 passed, 0 failed"
