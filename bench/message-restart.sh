#!/usr/bin/env bash
# message-restart.sh BUILD_DIR [LABEL] — a receiver restarted in the middle of a message, with
# real daemons in network namespaces. Run by hand as root, not by CI.
#
#   mrA-$$ [fd00:2a::1] ---veth--- [fd00:2a::2] mrB-$$ [fd00:2b::2] ---veth--- [fd00:2b::3] mrC-$$
#
# A sends one SIZE-byte message to C through B. B's link to C is slower (RATE) than A's
# sender can resend, so resends pile up at B. When A's status shows KILL_AT percent of the
# chunks acknowledged, C is killed with SIGKILL and started again at once (same key), knowing
# nothing of the message. For WINDOW seconds after that the script watches:
#   - the bytes A sent on its link (the whole run, and after the restart),
#   - how long A took to end the message after the restart, and in which state,
#   - B's resident memory: before the message, its peak (VmHWM) and at the end.
# Prints one table row (markdown) for LABEL. Run it once per build to compare:
#     sudo bench/message-restart.sh /path/to/main/build main
#     sudo bench/message-restart.sh build branch
# Settings (environment): SIZE=1400000 (the command-line client of older builds sends at most
# about 1.5 MB), RATE=4mbit, KILL_AT=40, WINDOW=30.
# Needs root, iproute2, curl and jq. Use a Release build.
set -euo pipefail
. "$(dirname "$0")/../tests/integration/lib/namespaces.sh"
netns_begin "$1"
label=${2:-$(basename "$build")}
size=${SIZE:-1400000}
rate=${RATE:-4mbit}
kill_at=${KILL_AT:-40}
window=${WINDOW:-30}
command -v curl >/dev/null || { echo "curl missing"; exit 1; }
command -v jq >/dev/null || { echo "jq missing"; exit 1; }

tag=$$
A=mrA-$tag B=mrB-$tag C=mrC-$tag
netns_add $A $B $C
netns_veth $A mrab-$tag fd00:2a::1 $B mrba-$tag fd00:2a::2
netns_veth $B mrbc-$tag fd00:2b::2 $C mrcb-$tag fd00:2b::3
tc -n $B qdisc add dev mrbc-$tag root tbf rate "$rate" burst 32kbit latency 400ms

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --no-tun --disable-quic --disable-peer-discovery "${@:3}"
}
fail() {
    echo "FAIL: $*"
    show_logs 20 A B C
    exit 1
}
pubkey() { sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/$1/log" | head -n 1; }
status() {  # the state of message $1 at A, as compact JSON
    ip netns exec $A curl -s --max-time 5 "http://127.0.0.1:8989/api/v1/messages/status/$1" |
        jq -c .state 2>/dev/null || true
}
a_tx() { ip netns exec $A cat /sys/class/net/mrab-$tag/statistics/tx_bytes; }
kib() { awk -v k="$(sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$2/status")" \
    'BEGIN { printf "%.1f", k / 1024 }'; }

start B $B
start C $C --peers "tcp://[fd00:2b::2]:9651"
start A $A --peers "tcp://[fd00:2a::2]:9651"
for n in A B C; do
    wait_log $n "Router created" || fail "$n did not start"
done
wait_log A "Connected to new peer" && wait_log C "Connected to new peer" ||
    fail "the links did not come up"
pkC=$(pubkey C)
for _ in $(seq 1 300); do
    ip netns exec $A curl -s --max-time 2 http://127.0.0.1:8989/api/v1/admin |
        grep -q nodePubkey && break
    sleep 0.1
done
# Let the routes settle, so that the message goes at once.
sleep 3
pidB=$(cat "$work/B/pid")
rss_before=$(kib VmRSS "$pidB")

head -c "$size" /dev/urandom >"$work/msg"
chunks=$(((size + 1299) / 1300))
tx0=$(a_tx)
ip netns exec $A "$daemon" message send --msg-path "$work/msg" "$pkC" >"$work/sent" ||
    fail "message send failed: $(cat "$work/sent")"
id=$(jq -r .id "$work/sent")
killed=""
for _ in $(seq 1 1200); do
    s=$(status "$id")
    acked=$(jq -r '.sending.acked // empty' <<<"$s" 2>/dev/null || true)
    if [ -n "$acked" ] && [ $((acked * 100)) -ge $((chunks * kill_at)) ]; then
        killed=1
        break
    fi
    case "$s" in '"received"' | '"read"' | '"aborted"') break ;; esac
    sleep 0.02
done
[ -n "$killed" ] || fail "the message never reached $kill_at % acknowledged (state $s)"
kill -KILL "$(cat "$work/C/pid")"
wait "$(cat "$work/C/pid")" 2>/dev/null || true
start C $C --peers "tcp://[fd00:2b::2]:9651"
tx_restart=$(a_tx)
t_restart=$(date +%s.%N)

ended=""
end_state=""
while :; do
    now=$(date +%s.%N)
    elapsed=$(awk -v a="$now" -v b="$t_restart" 'BEGIN { print a - b }')
    awk -v e="$elapsed" -v w="$window" 'BEGIN { exit !(e >= w) }' && break
    if [ -z "$ended" ]; then
        s=$(status "$id")
        case "$s" in
            '"received"' | '"read"' | '"aborted"')
                ended=$elapsed
                end_state=$s
                ;;
        esac
    fi
    sleep 0.2
done
tx_end=$(a_tx)
[ -n "$end_state" ] || end_state="$(status "$id") (not ended)"
[ -n "$ended" ] && ended=$(printf '%.1f s' "$ended") || ended="> ${window} s"

echo
echo "| build | message | A sent, whole run | A sent after the restart | A ended after | A's state | B RSS before | B peak RSS | B RSS at end |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '| %s | %d B (%d chunks) | %.1f MB | %.1f MB in %d s | %s | %s | %s MiB | %s MiB | %s MiB |\n' \
    "$label" "$size" "$chunks" "$(awk -v b=$((tx_end - tx0)) 'BEGIN { print b / 1e6 }')" \
    "$(awk -v b=$((tx_end - tx_restart)) 'BEGIN { print b / 1e6 }')" "$window" "$ended" \
    "$end_state" "$rss_before" "$(kib VmHWM "$pidB")" "$(kib VmRSS "$pidB")"
