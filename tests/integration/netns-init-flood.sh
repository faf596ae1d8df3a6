#!/usr/bin/env bash
# One source's flood of message INITs does not shut an honest sender out of a real daemon V:
#
#   ifW-$$ [fd00:1f::2] ---veth--- [fd00:1f::1] ifV-$$ [fd00:1e::1] ---veth--- [fd00:1e::2] ifH-$$
#
# H is a hand-written peer (lib/init_flood.py) with its own x25519 key: it dials V over plain
# TCP, announces its own /64 and seals its message packets end to end as a node does. It first
# sends a whole 32-byte message, which must land in V's inbox from H's key (so its packets are
# really opened and taken), then 256 INITs of 1 KiB messages that never get a chunk: as many as V
# keeps under reassembly in all. W, an honest daemon, then sends V a message, which must be in
# V's inbox within 60 s, far less than the 300 s after which an idle reassembly is dropped.
# Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/namespaces.sh"
netns_begin "$@"
py=/usr/bin/python3
"$py" -c 'import cryptography' 2>/dev/null || { echo "$py has no cryptography module"; exit 1; }
for tool in jq curl; do
    command -v $tool >/dev/null || { echo "$tool missing"; exit 1; }
done

tag=$$
V=ifV-$tag W=ifW-$tag H=ifH-$tag
flood=""
netns_on_exit() { [ -n "$flood" ] && kill "$flood" 2>/dev/null; }

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-30}" V W
    [ -f "$work/flood" ] && { echo "--- hostile peer"; cat "$work/flood"; }
    exit 1
}

netns_add $V $W $H
netns_veth $V ifvw-$tag fd00:1f::1 $W ifwv-$tag fd00:1f::2
netns_veth $V ifvh-$tag fd00:1e::1 $H ifhv-$tag fd00:1e::2

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --no-tun --disable-quic --disable-peer-discovery "${@:3}"
}
cli() {  # namespace args...: the command-line client against that namespace's daemon
    local ns=$1
    shift
    timeout 90 ip netns exec "$ns" "$daemon" "$@"
}

start V $V
start W $W --peers "tcp://[fd00:1f::1]:9651"
wait_log V "Overlay address" && wait_log W "Router created" || fail "a daemon did not start"
ipV=$(sed -n 's/.*Overlay address address=\([0-9a-f:]*\).*/\1/p' "$work/V/log" | head -n 1)
pkV=$(logged_pubkey V)
wait_log W "Connected to new peer" || fail "W did not link to V"
for ns in $V $W; do
    wait_rest $ns || fail "no REST API in $ns"
done

# H's identity: a fresh key, whose public key the daemon names as H would.
(umask 077 && head -c 32 /dev/urandom >"$work/h.key")
pkH=$("$daemon" --key-file "$work/h.key" inspect --json | jq -r .publicKey)
ip netns exec $H "$py" "$here/lib/init_flood.py" fd00:1e::1 9651 "$work/h.key" "$pkV" "$ipV" \
    256 120 >"$work/flood" 2>&1 &
flood=$!

# The self-check: H's whole message is in V's inbox, from H's key, with H's bytes.
wait_log_file() {  # pattern seconds: a line of H's output
    for _ in $(seq 1 $(($2 * 10))); do
        grep -q "$1" "$work/flood" && return 0
        grep -q "^FAIL" "$work/flood" && return 1
        sleep 0.1
    done
    return 1
}
wait_log_file "^check acked" 60 || fail "V did not take H's sealed message"
cli $V message receive --timeout 10 --msg-path "$work/check" >"$work/check.json" ||
    fail "message receive failed: $(cat "$work/check.json")"
[ "$(jq -r .srcPk "$work/check.json")" = "$pkH" ] ||
    fail "H's message is not in V's inbox from H: $(cat "$work/check.json")"
[ "$(cat "$work/check")" = "init-flood self-check 0123456789" ] || fail "V got other bytes from H"

# The flood: V acknowledged H's INITs, so it holds reassemblies for them.
wait_log_file "^flood acked" 60 || fail "H did not finish its flood"
acked=$(sed -n 's/^flood acked \([0-9]*\) of.*/\1/p' "$work/flood")
echo "V acknowledged $acked of H's 256 INITs"
[ "$acked" -ge 32 ] || fail "V took only $acked of H's INITs: the flood does not reach the limit"

# The honest sender is served all the same.
cli $W message send "$pkV" "from an honest sender" >"$work/sent" ||
    fail "message send failed: $(cat "$work/sent")"
id=$(jq -r .id "$work/sent")
[ "${#id}" = 16 ] || fail "no message id in: $(cat "$work/sent")"
start_s=$SECONDS
cli $V message receive --timeout 60 --msg-path "$work/got" >"$work/recv.json" ||
    fail "message receive failed: $(cat "$work/recv.json")"
[ -s "$work/recv.json" ] || fail "W's message did not reach V within 60 s while H holds its INITs"
[ "$(jq -r .srcPk "$work/recv.json")" = "$(logged_pubkey W)" ] ||
    fail "wrong sender: $(cat "$work/recv.json")"
[ "$(cat "$work/got")" = "from an honest sender" ] || fail "V got other bytes from W"
echo "W's message reached V in $((SECONDS - start_s)) s"
kill -0 "$flood" 2>/dev/null || fail "H's link ended early: $(cat "$work/flood")"
echo "1 passed, 0 failed"
