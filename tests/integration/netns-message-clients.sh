#!/usr/bin/env bash
# Clients of the message APIs that make mistakes, between two real daemons in network
# namespaces over a TCP link on a veth pair:
#
#   mcA-$$ [fd00:2c::1] ---veth--- [fd00:2c::2] mcB-$$
#
# A sends, B receives. Checked, each time by B's inbox and A's status afterwards:
# - a pop whose client closes right after sending it takes nothing (REST GET, JSON-RPC
#   popMessage over HTTP);
# - three pipelined REST pops, and three popMessage calls at once on one WebSocket, whose
#   client reads the first answer and closes: the other two messages stay;
# - a WebSocket client that stops reading in the middle of a large answer gives the message
#   back after the write limit, while its socket stays open;
# - `message receive` with an output it cannot write (a missing directory, a full device, a
#   closed pipe) exits 1 and leaves the message; with a good one it takes it;
# - a 16 MiB message through REST and through JSON-RPC arrives whole; one byte more is refused
#   clearly (413, error -32015), and a body over the limit is answered 413, not cut off.
# The sections run in order; MC_ONLY=name runs one (with the set-up), to try one against
# another build. Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"
py=/usr/bin/python3
[ -x "$py" ] || { echo "$py missing"; exit 1; }
"$py" -c 'import websockets' 2>/dev/null || { echo "python3-websockets missing"; exit 1; }
for tool in curl jq sha256sum; do
    command -v $tool >/dev/null || { echo "$tool missing"; exit 1; }
done
clients="$(dirname "$0")/lib/message_clients.py"

tag=$$
A=mcA-$tag B=mcB-$tag

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-30}" A B
    exit 1
}

netns_add $A $B
netns_veth $A mcab-$tag fd00:2c::1 $B mcba-$tag fd00:2c::2

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --no-tun --disable-quic --disable-peer-discovery "${@:3}"
}
pubkey() { sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/$1/log" | head -n 1; }
rest() {  # namespace curl-args...: against that namespace's REST API
    local ns=$1
    shift
    ip netns exec "$ns" curl -s --max-time 60 "$@"
}
api=http://127.0.0.1:8989/api/v1
rpc=http://127.0.0.1:8990/
client() { ip netns exec $B timeout 120 "$py" "$clients" "$@"; }
status() {  # namespace id -> the state as compact JSON ("pending", "received", ...)
    rest "$1" "$api/messages/status/$2" | jq -c .state 2>/dev/null || true
}
wait_state() {  # namespace id state seconds
    for _ in $(seq 1 $(($4 * 10))); do
        [ "$(status "$1" "$2")" = "$3" ] && return 0
        sleep 0.1
    done
    return 1
}
b64() { printf %s "$1" | base64 -w0; }
send() {  # text -> the id of a message from A to B
    rest $A -X POST -H 'content-type: application/json' \
        -d "$(printf '{"dst":{"pk":"%s"},"payload":"%s"}' "$pkB" "$(b64 "$1")")" \
        "$api/messages" | jq -r .id
}
payload_of() { jq -r .payload | base64 -d; }  # a MessageReceiveInfo on stdin -> its payload
arrived() {  # label id...: each message is in B's inbox, and nobody read it
    local label=$1 id
    shift
    for id in "$@"; do
        wait_state $A "$id" '"received"' 30 || fail "$label: a message did not reach B"
    done
}
# The messages are still in B's inbox, unread, in this order; taken now, A hears "read".
still_there() {  # label text:id...
    local label=$1 pair got
    shift
    sleep 0.5
    for pair in "$@"; do
        [ "$(status $A "${pair#*:}")" = '"received"' ] ||
            fail "$label: A says $(status $A "${pair#*:}") for \"${pair%%:*}\", which nobody read"
    done
    for pair in "$@"; do
        got=$(rest $B "$api/messages" | payload_of)
        [ "$got" = "${pair%%:*}" ] || fail "$label: B's inbox gave \"$got\", not \"${pair%%:*}\""
        wait_state $A "${pair#*:}" '"read"' 10 || fail "$label: no READ for \"${pair%%:*}\""
    done
    [ "$(rest $B -o /dev/null -w '%{http_code}' "$api/messages")" = 204 ] ||
        fail "$label: B's inbox holds more than it should"
}
section() { [ -z "${MC_ONLY:-}" ] || [ "$MC_ONLY" = "$1" ]; }

start B $B
start A $A --peers "tcp://[fd00:2c::2]:9651"
for n in A B; do
    wait_log $n "Router created" || fail "$n did not start"
done
pkB=$(pubkey B)
wait_log A "Connected to new peer" || fail "the link did not come up"
for ns in $A $B; do
    wait_rest $ns || fail "no REST API in $ns"
done
warm=$(send warm-up)
arrived "warm-up" "$warm"
still_there "warm-up" "warm-up:$warm"

# --- A client that closes right after its pop ------------------------------------------------

if section close; then
    for which in rest rpc; do
        for i in 1 2 3; do
            id=$(send "closed $which $i")
            arrived "closed $which" "$id"
            client close-at-once 127.0.0.1 $([ $which = rest ] && echo 8989 || echo 8990) $which
            still_there "a $which pop closed at once ($i)" "closed $which $i:$id"
        done
    done
fi

# --- Pipelined pops: the client reads the first answer and closes ----------------------------

if section pipelined; then
    ids=()
    for i in 1 2 3; do
        ids+=("$(send "pipelined $i")")
    done
    arrived "pipelined" "${ids[@]}"
    first=$(client pipelined 127.0.0.1 8989 3)
    [ "${first%% *}" = 200 ] || fail "the first pipelined pop answered: $first"
    wait_state $A "${ids[0]}" '"read"' 10 || fail "the first pipelined pop was not read"
    still_there "pipelined REST pops" "pipelined 2:${ids[1]}" "pipelined 3:${ids[2]}"

    ids=()
    for i in 1 2 3; do
        ids+=("$(send "ws $i")")
    done
    arrived "WebSocket pops" "${ids[@]}"
    first=$(client ws-pipelined ws://127.0.0.1:8990/ 3)
    [ "$(printf %s "$first" | jq .result | payload_of)" = "ws 1" ] ||
        fail "the first WebSocket pop answered: $first"
    wait_state $A "${ids[0]}" '"read"' 10 || fail "the first WebSocket pop was not read"
    still_there "WebSocket pops at once" "ws 2:${ids[1]}" "ws 3:${ids[2]}"
fi

# --- A WebSocket reader that stops in the middle of a large answer ---------------------------

if section stall; then
    # 6 MB: its answer (8 MB of base64) cannot hide in the socket buffers.
    head -c 6000000 /dev/urandom >"$work/stall.bin"
    body="$work/stall.json"
    printf '{"jsonrpc":"2.0","id":1,"method":"pushMessage","params":{"message":' >"$body"
    printf '{"dst":{"pk":"%s"},"payload":"%s"}}}' "$pkB" "$(base64 -w0 "$work/stall.bin")" \
        >>"$body"
    id=$(ip netns exec $A curl -s --max-time 60 -H 'content-type: application/json' \
        --data-binary @"$body" "$rpc" | jq -r .result.id 2>/dev/null || true)
    [ ${#id} = 16 ] || fail "JSON-RPC refused the large message"
    wait_state $A "$id" '"received"' 120 || fail "the large message did not reach B"
    client ws-stall 127.0.0.1 8990 60 >"$work/stall.out" &
    stall=$!
    for _ in $(seq 1 100); do
        grep -q stalled "$work/stall.out" 2>/dev/null && break
        sleep 0.1
    done
    sleep 3
    # Held for the stalled reader: hidden from others meanwhile.
    [ "$(rest $B -o /dev/null -w '%{http_code}' "$api/messages?peek=true")" = 204 ] ||
        fail "the stalled reader does not hold the message"
    # Back within the write limit (30 s) and a margin, with the reader still connected.
    back=""
    for _ in $(seq 1 45); do
        if [ "$(rest $B -o /dev/null -w '%{http_code}' "$api/messages?peek=true")" = 200 ]; then
            back=1
            break
        fi
        sleep 1
    done
    kill -0 $stall 2>/dev/null || fail "the stalled reader ended early"
    [ -n "$back" ] || fail "the stalled reader kept the message past the write limit"
    [ "$(status $A "$id")" = '"received"' ] || fail "the stalled reader's message was read"
    rest $B "$api/messages" | jq -r .payload | base64 -d >"$work/stall.got"
    cmp -s "$work/stall.bin" "$work/stall.got" || fail "the message given back is not whole"
    wait_state $A "$id" '"read"' 10 || fail "no READ once the message was taken"
    kill $stall 2>/dev/null || true
    wait $stall 2>/dev/null || true
fi

# --- message receive with an output it cannot write ------------------------------------------

if section cli; then
    cli() { ip netns exec $B timeout 30 "$daemon" message receive --timeout 5 "$@"; }
    id=$(send "for the command line")
    arrived "message receive" "$id"
    for output in missing-dir full-device closed-pipe; do
        rc=0
        case $output in
        missing-dir) cli --msg-path /missing-dir-$tag/x >/dev/null 2>"$work/cli.err" || rc=$? ;;
        full-device) cli >/dev/full 2>"$work/cli.err" || rc=$? ;;
        closed-pipe)
            # A pipe whose reader is gone before the client starts.
            ip netns exec $B timeout 30 "$py" -c '
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.call(sys.argv[1:], stdout=w))' "$daemon" message receive --timeout 5 \
                2>"$work/cli.err" || rc=$?
            ;;
        esac
        [ "$rc" = 1 ] || fail "message receive to a $output ended with $rc: $(cat "$work/cli.err")"
        grep -q "Error: Failed to write\|Error: failed to write" "$work/cli.err" ||
            fail "message receive to a $output said: $(cat "$work/cli.err")"
        sleep 0.3
        [ "$(status $A "$id")" = '"received"' ] ||
            fail "message receive to a $output took the message: A says $(status $A "$id")"
    done
    cli --msg-path "$work/cli.payload" >"$work/cli.out" || fail "message receive failed"
    [ "$(cat "$work/cli.payload")" = "for the command line" ] || fail "the payload file is wrong"
    [ "$(jq -r .id "$work/cli.out")" = "$id" ] || fail "message receive printed $(cat "$work/cli.out")"
    wait_state $A "$id" '"read"' 10 || fail "message receive did not take the message"
    [ "$(rest $B -o /dev/null -w '%{http_code}' "$api/messages")" = 204 ] ||
        fail "the message is still in B's inbox after message receive"
fi

# --- The largest message through both APIs, and one byte more --------------------------------

if section large; then
    max=$((16 * 1024 * 1024))
    head -c $max /dev/urandom >"$work/max.bin"
    head -c $((max + 1)) /dev/urandom >"$work/over.bin"
    want=$(sha256sum <"$work/max.bin" | cut -d' ' -f1)
    printf '{"dst":{"pk":"%s"},"payload":"%s"}' "$pkB" "$(base64 -w0 "$work/max.bin")" \
        >"$work/max.json"
    printf '{"dst":{"pk":"%s"},"payload":"%s"}' "$pkB" "$(base64 -w0 "$work/over.bin")" \
        >"$work/over.json"
    { printf '{"jsonrpc":"2.0","id":7,"method":"pushMessage","params":{"message":'
      cat "$work/max.json"
      printf '}}'; } >"$work/max-rpc.json"
    { printf '{"jsonrpc":"2.0","id":8,"method":"pushMessage","params":{"message":'
      cat "$work/over.json"
      printf '}}'; } >"$work/over-rpc.json"

    id=$(rest $A -X POST -H 'content-type: application/json' --data-binary @"$work/max.json" \
        "$api/messages" | jq -r .id 2>/dev/null || true)
    [ ${#id} = 16 ] || fail "REST refused a 16 MiB message"
    wait_state $A "$id" '"received"' 240 || fail "the 16 MiB message did not reach B"
    got=$(rest $B "$api/messages" | jq -r .payload | base64 -d | sha256sum | cut -d' ' -f1)
    [ "$got" = "$want" ] || fail "the 16 MiB message came out of REST changed"

    id=$(ip netns exec $A curl -s --max-time 60 -H 'content-type: application/json' \
        --data-binary @"$work/max-rpc.json" "$rpc" | jq -r .result.id 2>/dev/null || true)
    [ ${#id} = 16 ] || fail "JSON-RPC refused a 16 MiB message"
    wait_state $A "$id" '"received"' 240 || fail "the 16 MiB JSON-RPC message did not reach B"
    got=$(ip netns exec $B curl -s --max-time 60 -H 'content-type: application/json' \
        -d '{"jsonrpc":"2.0","id":9,"method":"popMessage"}' "$rpc" |
        jq -r .result.payload | base64 -d | sha256sum | cut -d' ' -f1)
    [ "$got" = "$want" ] || fail "the 16 MiB message came out of JSON-RPC changed"

    # One byte more: refused, with a reason.
    answer=$(ip netns exec $A timeout 60 "$py" "$clients" post 127.0.0.1 8989 /api/v1/messages \
        "$work/over.json")
    [ "${answer%% *}" = 413 ] && [[ "$answer" == *"message too large"* ]] ||
        fail "REST answered a message over 16 MiB with: $answer"
    answer=$(ip netns exec $A timeout 60 "$py" "$clients" post 127.0.0.1 8990 / \
        "$work/over-rpc.json")
    [ "$(printf %s "${answer#* }" | jq .error.code)" = -32015 ] ||
        fail "JSON-RPC answered a message over 16 MiB with: $answer"
    # A body past the limit is read and refused, not cut off.
    { printf '{"dst":{"pk":"%s"},"payload":"' "$pkB"
      head -c $((26 * 1024 * 1024)) /dev/zero | tr '\0' A
      printf '"}'; } >"$work/huge.json"
    for port in 8989 8990; do
        answer=$(ip netns exec $A timeout 60 "$py" "$clients" post 127.0.0.1 $port / \
            "$work/huge.json") || fail "a body over the limit on $port got no answer"
        [ "${answer%% *}" = 413 ] || fail "a body over the limit on $port answered: $answer"
    done
fi

echo "PASS: netns-message-clients"
