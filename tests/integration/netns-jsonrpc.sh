#!/usr/bin/env bash
# The JSON-RPC API of a real daemon, in a network namespace of its own (loopback only):
#
#   rwrpc-$$: ravelnet-private --no-tun, REST on 127.0.0.1:8989, JSON-RPC on 127.0.0.1:8990
#
# Over HTTP with curl: getInfo against REST /admin, an unknown method name, parameter errors,
# adding a peer twice, a malformed endpoint, a batch, a notification, a body over 24 MiB, and
# rpc.discover (validated against the OpenRPC 1.2.6 meta-schema; its methods are exactly the
# registered ones but rpc.discover). Over WebSocket with Python's websockets: the same kinds of
# call, and a popMessage waiting 2 s that rpc.discover, sent after it, overtakes. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/namespaces.sh"
netns_begin "$@"
# Debian's interpreter: the modules below are Debian packages (a python3 earlier on PATH may
# be another installation without them).
py=/usr/bin/python3
for module in websockets jsonschema; do
    "$py" -c "import $module" 2>/dev/null || { echo "$py lacks the $module module"; exit 1; }
done
for tool in curl jq; do
    command -v $tool >/dev/null || { echo "$tool missing"; exit 1; }
done

NS=rwrpc-$$
pid=""
fail() {
    echo "FAIL: $*"
    echo "--- daemon log"
    tail -n 30 "$work/daemon.log" 2>/dev/null || true
    exit 1
}

netns_add $NS
(cd "$work" && exec ip netns exec "$NS" "$daemon" --no-tun --disable-quic \
    --disable-peer-discovery >"$work/daemon.log" 2>&1) &
pid=$!

in_ns() { ip netns exec "$NS" "$@"; }
rpc_url=http://127.0.0.1:8990/
# rpc BODY: POSTs BODY, prints the answer's body; the status goes to $work/status.
rpc() {
    in_ns curl -s --max-time 10 -o "$work/body" -w '%{http_code}' \
        -H 'Content-Type: application/json' --data-binary "$1" "$rpc_url" >"$work/status" ||
        fail "POST $1 failed"
    cat "$work/body"
}
# expect WHAT JQ_EXPRESSION JSON: the expression must be true of the JSON.
expect() {
    echo "$3" | jq -e "$2" >/dev/null || fail "$1: got $3"
}

up=""
for _ in $(seq 1 300); do
    if in_ns curl -s --max-time 1 -o /dev/null -H 'Content-Type: application/json' \
        --data-binary '{"jsonrpc":"2.0","method":"getInfo"}' "$rpc_url" 2>/dev/null; then
        up=1
        break
    fi
    kill -0 "$pid" 2>/dev/null || fail "the daemon ended"
    sleep 0.1
done
[ -n "$up" ] || fail "the JSON-RPC server does not answer"

admin=$(in_ns curl -s --max-time 5 http://127.0.0.1:8989/api/v1/admin) || fail "GET /admin failed"
expect "REST /admin" 'has("nodeSubnet") and has("nodePubkey")' "$admin"
echo "$admin" >"$work/admin.json"

# getInfo ignores its params and answers the REST record, with the caller's id.
r=$(rpc '{"jsonrpc":"2.0","id":41,"method":"getInfo","params":[1,2]}')
expect "getInfo [1,2]" ".id == 41 and .result == $admin" "$r"

# Method names are exact.
r=$(rpc '{"jsonrpc":"2.0","id":1,"method":"getinfo"}')
expect "getinfo" '.error.code == -32601 and .id == 1' "$r"

# A required parameter missing: -32602 with the reader's text in data.
r=$(rpc '{"jsonrpc":"2.0","id":2,"method":"addPeer"}')
expect "addPeer without params" \
    '.error.code == -32602 and .error.message == "Invalid params" and
     (.error.data | type) == "string" and (.error.data | length) > 0' "$r"

# Adding the same peer twice; the second is refused by the node.
peer='tcp://[fd00:77::1]:9651'
r=$(rpc '{"jsonrpc":"2.0","id":3,"method":"addPeer","params":{"endpoint":"'$peer'"}}')
expect "first addPeer" '.id == 3 and .result == true' "$r"
r=$(rpc '{"jsonrpc":"2.0","id":4,"method":"addPeer","params":["'$peer'"]}')
expect "second addPeer" \
    '.error.code == -32010 and .error.message == "Server error" and (has("data") | not)' "$r"
expect "second addPeer" '.error | has("data") | not' "$r"

r=$(rpc '{"jsonrpc":"2.0","id":5,"method":"deletePeer","params":["not an endpoint"]}')
expect "deletePeer of a malformed endpoint" '.error.code == -32012' "$r"

# A batch answers every call; getPeers sees the peer added above.
r=$(rpc '[{"jsonrpc":"2.0","id":"a","method":"getInfo"},{"jsonrpc":"2.0","id":"b","method":"getPeers"}]')
expect "batch" "type == \"array\" and length == 2 and ([.[].id] | sort) == [\"a\",\"b\"]" "$r"
expect "batch" "(.[] | select(.id == \"a\") | .result) == $admin" "$r"
expect "batch getPeers" \
    '[.[] | select(.id == "b") | .result[] | .endpoint.socketAddr] | index("[fd00:77::1]:9651") != null' "$r"

# A notification answers nothing.
r=$(rpc '{"jsonrpc":"2.0","method":"getPeers"}')
[ "$(cat "$work/status")" = 204 ] && [ -z "$r" ] || fail "a notification answered $(cat "$work/status") '$r'"

# A body over 24 MiB (the limit that fits a 16 MiB message as base64) is refused; the server
# goes on.
"$py" -c '
import sys
prefix = "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"getInfo\",\"params\":[\""
sys.stdout.write(prefix + "x" * (24 * 1024 * 1024 - len(prefix)) + "\"]}")' >"$work/big.json"
[ "$(stat -c %s "$work/big.json")" -gt 25165824 ] || fail "the big body is not over 24 MiB"
in_ns curl -s --max-time 30 -o "$work/body" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary @"$work/big.json" "$rpc_url" >"$work/status" || true
[ "$(cat "$work/status")" = 413 ] || fail "a body over 24 MiB got status $(cat "$work/status")"
expect "a body over 24 MiB" '.error.message == "Request is too big"' "$(cat "$work/body")"
r=$(rpc '{"jsonrpc":"2.0","id":10,"method":"getInfo"}')
expect "getInfo after the big body" ".result == $admin" "$r"

# rpc.discover: the document is valid and lists exactly the registered methods but itself.
rpc '{"jsonrpc":"2.0","id":11,"method":"rpc.discover"}' >"$work/discover.json"
"$py" "$here/jsonrpc/openrpc_check.py" "$work/discover.json" >"$work/methods" ||
    fail "the OpenRPC document does not pass"
registered="getInfo getPublicKeyFromIp getPeers addPeer deletePeer getSelectedRoutes
getFallbackRoutes getQueriedSubnets getNoRouteEntries popMessage pushMessage pushMessageReply
getMessageInfo takeMessage getDefaultTopicAction setDefaultTopicAction getTopics addTopic removeTopic
getTopicSources addTopicSource removeTopicSource getTopicForwardSocket setTopicForwardSocket
removeTopicForwardSocket"
[ "$(sort "$work/methods")" = "$(echo $registered | tr ' ' '\n' | sort)" ] ||
    fail "the document's methods are $(tr '\n' ' ' <"$work/methods")"
# Each listed name is served (a call without params may fail, but not as an unknown method),
# and a name that is not listed is not.
batch=$(sed 's/.*/{"jsonrpc":"2.0","id":"&","method":"&"}/' "$work/methods" | paste -sd, -)
r=$(rpc "[$batch]")
expect "calls to every listed method" \
    "length == $(wc -l <"$work/methods") and all(.[]; .error.code != -32601)" "$r"

# WebSocket on the same port.
in_ns "$py" "$here/jsonrpc/ws_check.py" ws://127.0.0.1:8990/ "$work/admin.json" ||
    fail "the WebSocket checks failed"

kill -0 "$pid" 2>/dev/null || fail "the daemon ended during the checks"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "SIGTERM ended the daemon with status $status"
echo "1 passed, 0 failed"
