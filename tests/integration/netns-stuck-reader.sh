#!/usr/bin/env bash
# A peer that stops reading while data for it arrives costs its victim a bounded amount of
# memory, and does not slow the victim's traffic with an honest daemon:
#
#   rvW-$$ [fd00:d::2] ---veth--- [fd00:d::1] rvV-$$ [fd00:e::1] ---veth--- [fd00:e::2] rvX-$$
#                                                                        (S and H, hand-written)
#
# S links to V with a 4 KiB receive buffer, announces its /64 and never reads; a hello and an
# IHU every 5 s keep it alive. H floods V with 3,000,000 data frames of 1,200 bytes for S's
# subnet (some seconds of it), which V can only queue for S. Checked: V's RSS grows by less than 64 MiB (its queue
# towards S holds at most 1,024 packets or 8 MiB); pings from W to V all come back within 1 s
# during the flood; V closes S's link, naming it, once its writes to S have stalled for 60 s;
# W's link to V stays up throughout. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/namespaces.sh"
netns_begin "$@"

# Under AddressSanitizer freed memory would sit in its quarantine: let it go back at once.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0:allocator_release_to_os_interval_ms=500"

tag=$$
V=rvV-$tag W=rvW-$tag X=rvX-$tag
frames=${RAVELNET_STUCK_FRAMES:-3000000}
bound_kib=$((64 * 1024))

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-40}" V W
    for f in stuck flood ping; do
        [ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; }
    done
    exit 1
}

netns_add $V $W $X
netns_veth $V vvw-$tag fd00:d::1 $W vwv-$tag fd00:d::2
netns_veth $V vvx-$tag fd00:e::1 $X vxv-$tag fd00:e::2

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --disable-quic --disable-peer-discovery --tun-name rv0 "${@:3}"
}
start V $V
start W $W --peers "tcp://[fd00:d::1]:9651"
ipV=$(logged_overlay_ip "$work/V/log") || fail "V did not come up"
logged_overlay_ip "$work/W/log" >/dev/null || fail "W did not come up"
wait_log W "Connected to new peer" 30 || fail "W did not link to V"
pidV=$(cat "$work/V/pid")

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pidV/status"; }
selected() {
    ip netns exec $V curl -s --max-time 3 http://127.0.0.1:8989/api/v1/admin/routes/selected |
        python3 -c 'import json,sys; [print(r["subnet"]) for r in json.load(sys.stdin)]' 2>/dev/null ||
        true
}

# S's identity: a fresh key, its public key and overlay address as the daemon derives them.
head -c 32 /dev/urandom >"$work/s.key"
read -r skey saddr < <("$daemon" --key-file "$work/s.key" inspect --json |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["publicKey"], j["address"])')
ssubnet=$(python3 -c 'import ipaddress,sys; print(ipaddress.ip_network(sys.argv[1] + "/64", strict=False).compressed)' "$saddr")
sdst=$(python3 -c 'import ipaddress,sys; print(ipaddress.ip_address(sys.argv[1]) + 7)' "$saddr")

ip netns exec $X python3 "$here/lib/flood_peer.py" stuck fd00:e::1 9651 "$skey" "$saddr" 150 \
    >"$work/stuck" 2>&1 &
stuck=$!
for _ in $(seq 1 100); do
    selected | grep -qx "$ssubnet" && break
    sleep 0.1
done
selected | grep -qx "$ssubnet" || fail "V did not learn S's route"

sleep 1
before=$(rss_kib)
ip netns exec $X python3 "$here/lib/flood_peer.py" data fd00:e::1 9651 "$sdst" "$frames" 1200 \
    >"$work/flood" 2>&1 &
flood=$!
ip netns exec $W ping -6 -c 40 -i 0.25 -W 1 "$ipV" >"$work/ping" 2>&1 &
pinger=$!
peak=$before
end=$((SECONDS + 180))
while kill -0 $flood 2>/dev/null && [ $SECONDS -lt $end ]; do
    now=$(rss_kib)
    [ "$now" -gt "$peak" ] && peak=$now
    # Past the bound there is nothing more to learn (and an unbounded queue would go on).
    [ $((peak - before)) -ge $bound_kib ] && kill $flood 2>/dev/null
    sleep 0.1
done
kill -0 $flood 2>/dev/null && fail "the flood did not end within 180 s"
flooded=0
wait $flood || flooded=$?
now=$(rss_kib)
[ "$now" -gt "$peak" ] && peak=$now
echo "V RSS before ${before} KiB, peak ${peak} KiB; H: $(cat "$work/flood")"
[ $((peak - before)) -lt $bound_kib ] ||
    fail "V's RSS grew by $((peak - before)) KiB with S stuck (bound $bound_kib KiB)"
[ $flooded -eq 0 ] || fail "H's link ended during the flood"
wait $pinger || true

# W's traffic through its own link was not held up.
received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$work/ping")
maxrtt=$(sed -n 's|.*= [0-9.]*/[0-9.]*/\([0-9.]*\)/.*|\1|p' "$work/ping")
echo "W to V during the flood: $received of 40 pings, longest ${maxrtt} ms"
[ "${received:-0}" -ge 38 ] || fail "pings from W to V were lost during the flood"
python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < 1000 else 1)' "${maxrtt:-9999}" ||
    fail "a ping from W to V took ${maxrtt} ms during the flood"

# V gives up on S, naming its link, once a write to it has been pending for 60 s.
wait_log V "has taken none of its traffic for 60.0 s, closing the link" 100 ||
    fail "V did not close S's stalled link"
grep "has taken none of its traffic" "$work/V/log" | grep -q "fd00:e::2" ||
    fail "the warning does not name S's link"
for _ in $(seq 1 100); do
    grep -q "^closed after" "$work/stuck" && break
    sleep 0.1
done
grep -q "^closed after" "$work/stuck" || fail "S did not see its link closed"
wait $stuck || true

grep -q "Peer .* is dead" "$work/W/log" && fail "W declared V dead"
ip netns exec $W ping -6 -c 3 -i 0.3 -w 10 "$ipV" >"$work/ping" 2>&1 || fail "W cannot ping V"
for ns in $V $W $X; do
    ip netns pids "$ns" | xargs -r kill -TERM
done
echo "1 passed, 0 failed"
