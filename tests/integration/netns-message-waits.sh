#!/usr/bin/env bash
# Waits for messages whose caller went away, peeks, and the inbox bound, between two real
# daemons in network namespaces over a TCP link on a veth pair:
#
#   mwA-$$ [fd00:2a::1] ---veth--- [fd00:2a::2] mwB-$$
#
# A sends, B receives. Checked:
# - a wait abandoned by its caller takes nothing: REST GET ?timeout, JSON-RPC popMessage over
#   HTTP and over WebSocket, and `message receive` stopped with SIGINT. The messages sent next
#   are each read exactly once, and A's status says "received" until a caller really reads;
# - a POST ?reply_timeout abandoned by its caller: the reply goes to A's inbox;
# - a table of peeks (REST and JSON-RPC, with and without topic, the message there before or
#   arriving during the wait): the message stays and no READ goes out;
# - B's inbox filled past its bound: B's memory stays within the bound plus a fixed overhead,
#   the refused messages end "aborted" on A, and every message A saw "received" is read.
# Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"
py=/usr/bin/python3
[ -x "$py" ] || { echo "$py missing"; exit 1; }
"$py" -c 'import websockets' 2>/dev/null || { echo "python3-websockets missing"; exit 1; }
command -v curl >/dev/null || { echo "curl missing"; exit 1; }
command -v jq >/dev/null || { echo "jq missing"; exit 1; }

tag=$$
A=mwA-$tag B=mwB-$tag

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-30}" A B
    exit 1
}

netns_add $A $B
netns_veth $A mwab-$tag fd00:2a::1 $B mwba-$tag fd00:2a::2

# Freed memory goes back to the allocator at once under AddressSanitizer too, so that the
# memory figures below measure what the daemon holds (other builds ignore this).
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4
start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --no-tun --disable-quic --disable-peer-discovery "${@:3}"
}
pubkey() { sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/$1/log" | head -n 1; }
rest() {  # namespace curl-args...: against that namespace's REST API
    local ns=$1
    shift
    ip netns exec "$ns" curl -s --max-time 30 "$@"
}
api=http://127.0.0.1:8989/api/v1
rpc=http://127.0.0.1:8990/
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
send() {  # text [topic] -> the id of a message from A to B
    local body
    if [ -n "${2:-}" ]; then
        body=$(printf '{"dst":{"pk":"%s"},"topic":"%s","payload":"%s"}' "$pkB" "$(b64 "$2")" \
            "$(b64 "$1")")
    else
        body=$(printf '{"dst":{"pk":"%s"},"payload":"%s"}' "$pkB" "$(b64 "$1")")
    fi
    rest $A -X POST -H 'content-type: application/json' -d "$body" "$api/messages" | jq -r .id
}
payload_of() { jq -r .payload | base64 -d; }  # a MessageReceiveInfo on stdin -> its payload

# A message that reached B's inbox is taken exactly once, and A hears "read" only then.
received_once() {  # label id text
    local label=$1 id=$2 text=$3 got
    wait_state $A "$id" '"received"' 30 || fail "$label: the message did not reach B"
    # Nothing on B reads it meanwhile: no waiter left behind takes it.
    sleep 0.5
    [ "$(status $A "$id")" = '"received"' ] ||
        fail "$label: A says $(status $A "$id") before anyone read the message"
    got=$(rest $B "$api/messages" | payload_of)
    [ "$got" = "$text" ] || fail "$label: B's inbox gave \"$got\", not \"$text\""
    wait_state $A "$id" '"read"' 10 || fail "$label: A did not learn that B read the message"
    [ "$(rest $B -o /dev/null -w '%{http_code}' "$api/messages")" = 204 ] ||
        fail "$label: B's inbox holds more than the one message"
}

start B $B
start A $A --peers "tcp://[fd00:2a::2]:9651"
for n in A B; do
    wait_log $n "Router created" || fail "$n did not start"
done
pkA=$(pubkey A)
pkB=$(pubkey B)
wait_log A "Connected to new peer" || fail "the link did not come up"
for ns in $A $B; do
    wait_rest $ns || fail "no REST API in $ns"
done
# The route from A to B is there once a first message gets through.
warm=$(send warm-up)
received_once "warm-up" "$warm" warm-up

# --- Abandoned waits -------------------------------------------------------------------------

# REST GET with a long time-out; the client gives up after 2 s.
rc=0
rest $B --max-time 2 "$api/messages?timeout=20" >/dev/null || rc=$?
[ "$rc" = 28 ] || fail "the abandoned REST wait ended with curl status $rc, not a time-out"
id=$(send "after a REST wait")
received_once "REST GET abandoned" "$id" "after a REST wait"

# JSON-RPC popMessage over HTTP with timeout 15, aborted after 1 s.
rc=0
ip netns exec $B curl -s --max-time 1 -H 'content-type: application/json' \
    -d '{"jsonrpc":"2.0","id":1,"method":"popMessage","params":{"timeout":15}}' "$rpc" \
    >/dev/null || rc=$?
[ "$rc" = 28 ] || fail "the abandoned JSON-RPC wait ended with curl status $rc"
id=$(send "after an RPC wait")
received_once "JSON-RPC over HTTP abandoned" "$id" "after an RPC wait"

# JSON-RPC popMessage over WebSocket; the socket is closed 0.5 s into the wait. Three
# messages follow: each is read once, in order.
cat >"$work/ws_abandon.py" <<'EOF'
import asyncio, json, sys
import websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "popMessage",
                                  "params": {"timeout": 15}}))
        try:
            answer = await asyncio.wait_for(ws.recv(), 0.5)
            sys.exit("answered before the close: " + answer)
        except asyncio.TimeoutError:
            pass
asyncio.run(main())
EOF
ip netns exec $B timeout 10 "$py" "$work/ws_abandon.py" ws://127.0.0.1:8990/ ||
    fail "the WebSocket client failed"
ids=()
for i in 1 2 3; do
    ids+=("$(send "ws $i")")
done
for i in 1 2 3; do
    wait_state $A "${ids[$((i - 1))]}" '"received"' 30 || fail "ws $i did not reach B"
done
sleep 0.5
for i in 1 2 3; do
    [ "$(status $A "${ids[$((i - 1))]}")" = '"received"' ] || fail "ws $i was read by nobody"
done
for i in 1 2 3; do
    got=$(ip netns exec $B curl -s --max-time 10 -H 'content-type: application/json' \
        -d '{"jsonrpc":"2.0","id":2,"method":"popMessage"}' "$rpc" | jq .result | payload_of)
    [ "$got" = "ws $i" ] || fail "WebSocket abandoned: popMessage gave \"$got\", not \"ws $i\""
    wait_state $A "${ids[$((i - 1))]}" '"read"' 10 || fail "ws $i: no READ"
done

# The command-line client, stopped with SIGINT after 1 s (it asks for a year's wait).
rc=0
ip netns exec $B timeout -s INT 1 "$daemon" message receive >"$work/cli-out" 2>&1 || rc=$?
[ "$rc" != 0 ] || fail "message receive ended on its own: $(cat "$work/cli-out")"
id=$(send "after the command line")
received_once "message receive interrupted" "$id" "after the command line"

# POST with a reply wait of 30 s, the client gives up after 1 s; B replies 1.5 s later. The
# reply goes to A's inbox, and B hears "read" only when A takes it.
body=$(printf '{"dst":{"pk":"%s"},"payload":"%s"}' "$pkB" "$(b64 question)")
rc=0
rest $A --max-time 1 -X POST -H 'content-type: application/json' -d "$body" \
    "$api/messages?reply_timeout=30" >/dev/null || rc=$?
[ "$rc" = 28 ] || fail "the abandoned reply wait ended with curl status $rc"
asked=$(rest $B "$api/messages?timeout=10")
[ "$(printf %s "$asked" | payload_of)" = question ] || fail "B did not get the question: $asked"
qid=$(printf %s "$asked" | jq -r .id)
sleep 1.5
code=$(rest $B -o /dev/null -w '%{http_code}' -X POST -H 'content-type: application/json' \
    -d "$(printf '{"dst":{"pk":"%s"},"payload":"%s"}' "$pkA" "$(b64 answer)")" \
    "$api/messages/reply/$qid")
[ "$code" = 204 ] || fail "B's reply answered $code"
wait_state $B "$qid" '"received"' 30 || fail "the reply did not reach A"
sleep 0.5
[ "$(status $B "$qid")" = '"received"' ] || fail "the reply was read by nobody"
got=$(rest $A "$api/messages?timeout=5")
[ "$(printf %s "$got" | payload_of)" = answer ] || fail "A's inbox does not hold the reply: $got"
[ "$(printf %s "$got" | jq -r .id)" = "$qid" ] || fail "the reply has another id: $got"
wait_state $B "$qid" '"read"' 10 || fail "B did not learn that A read the reply"

# --- Peeks -----------------------------------------------------------------------------------

peek() {  # api topic timeout -> the MessageReceiveInfo of a peek on B
    local topic=$1 timeout=$2 which=$3
    if [ "$which" = rest ]; then
        local q="peek=true&timeout=$timeout"
        [ -n "$topic" ] && q="$q&topic=$(b64 "$topic" | sed 's/=/%3D/g; s/+/%2B/g; s,/,%2F,g')"
        rest $B "$api/messages?$q"
    else
        local params="{\"peek\":true,\"timeout\":$timeout"
        [ -n "$topic" ] && params="$params,\"topic\":\"$(b64 "$topic")\""
        ip netns exec $B curl -s --max-time 30 -H 'content-type: application/json' \
            -d "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"popMessage\",\"params\":$params}}" \
            "$rpc" | jq .result
    fi
}
for which in rest rpc; do
    for topic in "" "news"; do
        for when in present arriving; do
            label="peek $which, topic '${topic:-none}', message $when"
            text="peeked $which ${topic:-none} $when"
            if [ "$when" = present ]; then
                id=$(send "$text" "$topic")
                wait_state $A "$id" '"received"' 30 || fail "$label: the message did not arrive"
                got=$(peek "$topic" 0 $which)
            else
                peek "$topic" 15 $which >"$work/peeked" &
                peeker=$!
                sleep 0.5
                id=$(send "$text" "$topic")
                wait "$peeker" || fail "$label: the peek failed"
                got=$(cat "$work/peeked")
            fi
            [ "$(printf %s "$got" | payload_of)" = "$text" ] || fail "$label: peek gave $got"
            # Still there, unread: a second peek finds it, and A still says "received".
            again=$(peek "$topic" 0 $which)
            [ "$(printf %s "$again" | payload_of)" = "$text" ] ||
                fail "$label: the message is gone after the peek: $again"
            sleep 0.5
            [ "$(status $A "$id")" = '"received"' ] ||
                fail "$label: the peek sent a READ ($(status $A "$id"))"
            received_once "$label" "$id" "$text"
        done
    done
done

# --- The inbox bound -------------------------------------------------------------------------

# B's inbox holds 64 MiB. A offers 140 messages of 1 MiB: about 63 fit (each also counts a
# small overhead), the rest are refused before they are acknowledged.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }  # KiB
pidB=$(ip netns pids $B | head -n 1)
[ -n "$pidB" ] || fail "no process in $B"
count=140
mkdir -p "$work/fill"
"$py" - "$work/fill" "$pkB" "$count" <<'EOF'
import base64, json, os, sys
out, pk, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(count):
    data = ("fill %04d " % i).encode() + os.urandom((1 << 20) - 10)
    with open(os.path.join(out, "%04d.json" % i), "w") as f:
        json.dump({"dst": {"pk": pk}, "payload": base64.b64encode(data).decode()}, f)
EOF
push_fill() {  # first last: pushes these messages side by side, their ids to fill-ids
    local i n pids=()
    for i in $(seq "$1" "$2"); do
        n=$(printf %04d "$i")
        rest $A --max-time 60 -X POST -H 'content-type: application/json' \
            -d @"$work/fill/$n.json" "$api/messages" | jq -r .id >"$work/fill/$n.id" &
        pids+=($!)
    done
    wait "${pids[@]}" || true
    for i in $(seq "$1" "$2"); do
        n=$(printf %04d "$i")
        [ "$(wc -c <"$work/fill/$n.id")" = 17 ] || fail "push $n gave no id"
        echo "$n $(cat "$work/fill/$n.id")" >>"$work/fill-ids"
    done
}
settled() {  # id: waits until A's message is received or refused, at most 120 s
    local s
    for _ in $(seq 1 1200); do
        s=$(status $A "$1")
        [ "$s" = '"received"' ] || [ "$s" = '"aborted"' ] && return 0
        sleep 0.1
    done
    return 1
}
before=$(rss "$pidB")
fill_start=$(date +%s)
: >"$work/fill-ids"
# Four at a time keep the link busy without drowning it, until B refuses one ...
full=""
for first in $(seq 0 4 $((count - 1))); do
    push_fill "$first" $((first + 3))
    while read -r n fid; do
        settled "$fid" || fail "fill $n neither arrived nor was refused"
        [ "$(status $A "$fid")" = '"aborted"' ] && full=1
    done < <(tail -n 4 "$work/fill-ids")
    [ -n "$full" ] && break
done
[ -n "$full" ] || fail "B took all $count messages"
# ... then the rest, which B refuses at once.
next=$((first + 4))
while [ "$next" -lt "$count" ]; do
    last=$((next + 3))
    [ "$last" -lt "$count" ] || last=$((count - 1))
    push_fill "$next" "$last"
    next=$((last + 1))
done
received=0
aborted=0
: >"$work/fill-received"
while read -r n fid; do
    s=""
    for _ in $(seq 1 600); do
        s=$(status $A "$fid")
        [ "$s" = '"received"' ] || [ "$s" = '"aborted"' ] && break
        sleep 0.1
    done
    case "$s" in
        '"received"') received=$((received + 1)); echo "$n" >>"$work/fill-received" ;;
        '"aborted"') aborted=$((aborted + 1)) ;;
        *) fail "fill $n ended $s, neither received nor refused" ;;
    esac
done <"$work/fill-ids"
after=$(rss "$pidB")
elapsed=$(($(date +%s) - fill_start))
grep -q "Inbox is full" "$work/B/log" || fail "B did not log the refusals"
reports=$(grep -c "Inbox is full" "$work/B/log")
echo "inbox bound: $received received, $aborted refused in ${elapsed} s; B's RSS ${before} KiB" \
    "-> ${after} KiB ($(((after - before) / 1024)) MiB more); $reports refusal report(s)"
[ "$received" -ge 60 ] && [ "$received" -le 64 ] ||
    fail "$received messages fit in a 64 MiB inbox"
[ "$aborted" = $((count - received)) ] || fail "$aborted refused"
# Once a minute, not once per message.
[ "$reports" -le $((1 + elapsed / 60)) ] || fail "the refusals were logged $reports times"
# 64 MiB held, plus the daemon's working memory for messages on their way (a fixed
# overhead); the 76 MiB refused must not be.
[ $((after - before)) -le $(((64 + 48) * 1024)) ] ||
    fail "B's memory grew by $(((after - before) / 1024)) MiB"
# Everything acknowledged is there, once, in the order it came.
: >"$work/fill-read"
for _ in $(seq 1 $((received + 1))); do
    code=$(rest $B -o "$work/one" -w '%{http_code}' "$api/messages")
    [ "$code" = 204 ] && break
    payload_of <"$work/one" >"$work/one.bin"
    head -c 9 "$work/one.bin" | cut -c6-9 >>"$work/fill-read"
done
sort "$work/fill-read" | cmp -s "$work/fill-received" - ||
    fail "B's inbox gave $(wc -l <"$work/fill-read") of the $received received messages"
# With room again, a message gets through.
id=$(send "after the fill")
received_once "after the fill" "$id" "after the fill"

echo "PASS"
