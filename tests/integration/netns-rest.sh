#!/usr/bin/env bash
# The REST API and the command-line client against real daemons in two network namespaces:
#
#   rcA-$$ [fd00:7263::1] ---veth--- [fd00:7263::2] rcB-$$
#
# Each daemon serves REST on 127.0.0.1:8989 inside its namespace. First curl walks the route
# table of A (every route with its success and error answers, the browser protection and the
# topic configuration); then the daemon's own executable acts as the client: peers and routes
# listings, their exit statuses on refusals and on error pages, and a message sent from A with
# --wait that B receives and answers, the answer printed by A's waiting command. Last, a second
# daemon on A's taken API address runs on without REST. Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$1" -t ravelnet-rest.XXXXXX
command -v curl >/dev/null || { echo "curl missing"; exit 1; }

tag=$$
A=rcA-$tag B=rcB-$tag
api=127.0.0.1:8989
checks=0
fail() {
    echo "FAIL: $*"
    show_logs 30 A B
    exit 1
}
# A command that fails outside a check names itself instead of ending the script silently.
trap 'fail "line $LINENO: $BASH_COMMAND (status $?)"' ERR

netns_add $A $B
netns_veth $A rca-$tag fd00:7263::1 $B rcb-$tag fd00:7263::2

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --no-tun --disable-quic --disable-peer-discovery "${@:3}"
}
start B $B
start A $A --peers "tcp://[fd00:7263::2]:9651" --metrics-api-address 127.0.0.1:9100

# req NS METHOD PATH [curl args...]: one request to that namespace's REST API; the status in
# $code, the body in $body.
req() {
    local ns=$1 method=$2 path=$3
    shift 3
    code=$(ip netns exec "$ns" curl -g -s -o "$work/body" -w '%{http_code}' --max-time 10 \
        -X "$method" "$@" "http://$api/api/v1$path") || code="curl failed ($?)"
    body=$(cat "$work/body" 2>/dev/null || true)
    rm -f "$work/body"
}
# expect CODE BODY METHOD PATH [curl args...]: the status and the whole body.
expect() {
    local want_code=$1 want_body=$2
    shift 2
    req $A "$@"
    checks=$((checks + 1))
    [ "$code" = "$want_code" ] && [ "$body" = "$want_body" ] ||
        fail "$1 $2: got $code '$body', expected $want_code '$want_body'"
}
# expect_has CODE TEXT METHOD PATH [curl args...]: the status and a part of the body.
expect_has() {
    local want_code=$1 want_text=$2
    shift 2
    req $A "$@"
    checks=$((checks + 1))
    [ "$code" = "$want_code" ] && [[ "$body" == *"$want_text"* ]] ||
        fail "$1 $2: got $code '$body', expected $want_code with '$want_text'"
}
json=(-H 'Content-Type: application/json')

for n in A B; do
    ns=$A
    [ $n = B ] && ns=$B
    up=""
    for _ in $(seq 1 300); do
        req $ns GET /admin
        [ "$code" = 200 ] && { up=1; break; }
        sleep 0.1
    done
    [ -n "$up" ] || fail "REST of $n does not answer"
done
# The overlay addresses from the public keys, by the executable's own key inspection.
key_of() {  # NS
    req "$1" GET /admin
    echo "$body" | sed -n 's/.*"nodePubkey":"\([0-9a-f]*\)".*/\1/p'
}
keyA=$(key_of $A)
keyB=$(key_of $B)
ipA=$("$daemon" inspect --json "$keyA" | sed -n 's/.*"address": "\(.*\)".*/\1/p')
ipB=$("$daemon" inspect --json "$keyB" | sed -n 's/.*"address": "\(.*\)".*/\1/p')
[ -n "$ipA" ] && [ -n "$ipB" ] || fail "no overlay addresses (keys '$keyA' '$keyB')"

# --- admin ------------------------------------------------------------------------------------
req $A GET /admin
[[ "$body" =~ ^\{\"nodeSubnet\":\"[0-9a-f:]+/64\",\"nodePubkey\":\"$keyA\"\}$ ]] ||
    fail "GET /admin: $body"

ok=""
for _ in $(seq 1 300); do
    req $A GET /admin/peers
    [[ "$body" == *'"connectionState":"alive"'* ]] && { ok=1; break; }
    sleep 0.1
done
[ -n "$ok" ] || fail "B never became an alive peer of A: $body"
[[ "$body" == '[{"endpoint":{"proto":"tcp","socketAddr":"[fd00:7263::2]:9651"},"type":"static",'* ]] ||
    fail "GET /admin/peers: $body"

peer='tcp://[fd00:7263::7]:9651'
expect 204 "" POST /admin/peers "${json[@]}" --data-binary "{\"endpoint\":\"$peer\"}"
expect 409 "A peer identified by that endpoint already exists" POST /admin/peers "${json[@]}" \
    --data-binary "{\"endpoint\":\"$peer\"}"
expect_has 400 "" POST /admin/peers "${json[@]}" --data-binary '{"endpoint":"udp://1.2.3.4:5"}'
[ -n "$body" ] || fail "a malformed endpoint is refused without the parse error's text"
expect 415 "Expected request with \`Content-Type: application/json\`" POST /admin/peers \
    -H 'Content-Type:' --data-binary "{\"endpoint\":\"$peer\"}"
expect 415 "Expected request with \`Content-Type: application/json\`" POST /admin/peers \
    --data-binary "{\"endpoint\":\"$peer\"}"
expect_has 400 "Failed to parse the request body as JSON" POST /admin/peers "${json[@]}" \
    --data-binary '{"endpoint":'
expect 400 "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0" \
    POST /admin/peers "${json[@]}" --data-binary ''
expect_has 422 "Failed to deserialize the JSON body into the target type: " POST /admin/peers \
    "${json[@]}" --data-binary '{"peer":"x"}'
[[ "$body" == *'missing field `endpoint`'* ]] || fail "the missing field is not named: $body"
expect_has 422 'duplicate field `endpoint`' POST /admin/peers "${json[@]}" \
    --data-binary "{\"endpoint\":\"$peer\",\"endpoint\":\"$peer\"}"
# A record may come as an array of its fields; anything else is no record.
expect_has 422 'invalid length 0, expected struct AddPeer with 1 element' POST /admin/peers \
    "${json[@]}" --data-binary '[]'
expect_has 422 'expected struct AddPeer' POST /admin/peers "${json[@]}" --data-binary '5'
# Percent-encoded, the endpoint is one path segment.
expect 204 "" DELETE /admin/peers/tcp%3A%2F%2F%5Bfd00%3A7263%3A%3A7%5D%3A9651
expect 404 "A peer identified by that endpoint does not exist" DELETE \
    /admin/peers/tcp%3A%2F%2F%5Bfd00%3A7263%3A%3A7%5D%3A9651
expect_has 400 "" DELETE /admin/peers/nonsense
[ -n "$body" ] || fail "a malformed endpoint on DELETE is refused without the parse error's text"
req $A GET /admin/peers
[[ "$body" != *'fd00:7263::7'* ]] || fail "the removed peer is still listed: $body"
# /admin/peers takes GET and POST, /admin/peers/{endpoint} DELETE only.
req $A PUT /admin/peers
[ "$code" = 405 ] || fail "PUT /admin/peers: $code"
req $A GET /admin/peers/tcp%3A%2F%2F1.2.3.4%3A5
[ "$code" = 405 ] || fail "GET /admin/peers/{endpoint}: $code"
req $A GET /admin/nothing
[ "$code" = 404 ] || fail "an unknown path: $code"

# Routes are asked for when traffic needs them: a message to B brings B's route; one to an
# address that nobody owns is queried, then marked as having no route.
expect_has 201 '{"id":"' POST /messages "${json[@]}" \
    --data-binary "{\"dst\":{\"ip\":\"$ipB\"},\"topic\":\"cm91dGU=\",\"payload\":\"\"}"
expect_has 201 '{"id":"' POST /messages "${json[@]}" \
    --data-binary '{"dst":{"ip":"400:dead::1"},"payload":""}'
ok=""
for _ in $(seq 1 50); do
    req $A GET /admin/routes/queried
    [[ "$body" =~ \{\"subnet\":\"400:dead::(1)?/64\",\"expiration\":\"[0-5]\"\} ]] && { ok=1; break; }
    sleep 0.1
done
[ -n "$ok" ] || fail "the unknown subnet is not listed as queried: $body"
ok=""
for _ in $(seq 1 600); do
    req $A GET /admin/routes/selected
    [[ "$body" == *'"nextHop":"TCP '*'fd00:7263::2'* ]] && { ok=1; break; }
    sleep 0.1
done
[ -n "$ok" ] || fail "no selected route through B: $body"
[[ "$body" =~ ^\[\{\"subnet\":\"[0-9a-f:]+/64\",\"nextHop\":\"[^\"]+\",\"metric\":[0-9]+,\"seqno\":[0-9]+\}\]$ ]] ||
    fail "GET /admin/routes/selected: $body"
ok=""
for _ in $(seq 1 300); do
    req $A GET /admin/routes/no_route
    [[ "$body" =~ \{\"subnet\":\"400:dead::(1)?/64\",\"expiration\":\"[0-9]+\"\} ]] && { ok=1; break; }
    sleep 0.1
done
[ -n "$ok" ] || fail "the unknown subnet is not marked as having no route: $body"
for listing in fallback queried no_route; do
    req $A GET /admin/routes/$listing
    [ "$code" = 200 ] && [[ "$body" == \[*\] ]] || fail "GET /admin/routes/$listing: $code $body"
done

# The public key of B's address is known through the route; nobody owns 400::1.
expect "200" "{\"NodePubKey\":\"$keyB\"}" GET "/pubkey/$ipB"
expect 404 "" GET /pubkey/400::1
req $A GET /pubkey/x
[ "$code" = 400 ] || fail "GET /pubkey/x: $code $body"

# A request a web page could send is refused: a foreign Host (DNS rebinding) or Origin.
req $A GET /admin -H 'Host: rebound.example'
[ "$code" = 403 ] || fail "a foreign Host header: $code"
req $A GET /admin -H 'Origin: http://site.example'
[ "$code" = 403 ] || fail "a foreign Origin header: $code"
req $A GET /admin -H 'Origin: http://127.0.0.1:3000'
[ "$code" = 200 ] || fail "a loopback Origin header: $code"

# --- messages ---------------------------------------------------------------------------------
expect 204 "" GET /messages
req $A GET '/messages?timeout=x'
[ "$code" = 400 ] || fail "GET /messages?timeout=x: $code"
req $A GET '/messages?peek=maybe'
[ "$code" = 400 ] || fail "GET /messages?peek=maybe: $code"

# The topic filter is base64 in the query: an unescaped "+" reads as a space and is refused.
req $A GET '/messages?topic=+/+/'
[ "$code" = 400 ] || fail "a topic query with a bare +: $code"
expect 204 "" GET '/messages?topic=%2B%2F%2B%2F'

# To the node's own address: accepted, and its status is there.
expect_has 201 '{"id":"' POST /messages "${json[@]}" \
    --data-binary "{\"dst\":{\"ip\":\"$ipA\"},\"payload\":\"aGk=\"}"
[[ "$body" =~ ^\{\"id\":\"[0-9a-f]{16}\"\}$ ]] || fail "POST /messages: $body"
own_id=$(echo "$body" | sed 's/.*"id":"\([0-9a-f]*\)".*/\1/')
expect_has 200 "\"dst\":\"$ipA\"" GET "/messages/status/$own_id"
[[ "$body" == *'"state":'* && "$body" == *'"msgLen":2'* ]] || fail "message status: $body"
# ... and it reaches the node's own inbox, sent by the node's own key.
expect_has 200 "\"id\":\"$own_id\"" GET '/messages?timeout=10'
[[ "$body" == *"\"srcIp\":\"$ipA\""* && "$body" == *'"payload":"aGk="'* ]] ||
    fail "the message to the own address: $body"
expect 404 "" GET /messages/status/0000000000000000
req $A GET /messages/status/0123456789abcde
[ "$code" = 400 ] || fail "a 15-digit id: $code"
req $A GET /messages/status/0123456789abcdeg
[ "$code" = 400 ] || fail "a non-hex id: $code"

# No reply can come within zero seconds: 408 with the id.
expect_has 408 '{"id":"' POST '/messages?reply_timeout=0' "${json[@]}" \
    --data-binary "{\"dst\":{\"pk\":\"$keyB\"},\"payload\":\"\"}"
topic255=$(head -c 255 /dev/zero | tr '\0' 'x' | base64 -w0)
topic256=$(head -c 256 /dev/zero | tr '\0' 'x' | base64 -w0)
expect_has 201 '{"id":"' POST /messages "${json[@]}" \
    --data-binary "{\"dst\":{\"ip\":\"$ipB\"},\"topic\":\"$topic255\",\"payload\":\"\"}"
expect 400 "" POST /messages "${json[@]}" \
    --data-binary "{\"dst\":{\"ip\":\"$ipB\"},\"topic\":\"$topic256\",\"payload\":\"\"}"
expect_has 422 'missing field `dst`' POST /messages "${json[@]}" --data-binary '{"payload":""}'
expect_has 422 'Invalid padding' POST /messages "${json[@]}" \
    --data-binary "{\"dst\":{\"ip\":\"$ipB\"},\"payload\":\"aGk\"}"
expect 415 "Expected request with \`Content-Type: application/json\`" POST /messages \
    --data-binary "{\"dst\":{\"ip\":\"$ipB\"},\"payload\":\"\"}"
expect 204 "" POST /messages/reply/0123456789abcdef "${json[@]}" \
    --data-binary "{\"dst\":{\"ip\":\"$ipB\"},\"payload\":\"aGk=\"}"
req $A POST /messages/reply/xyz "${json[@]}" --data-binary "{\"dst\":{\"ip\":\"$ipB\"},\"payload\":\"\"}"
[ "$code" = 400 ] || fail "POST /messages/reply/xyz: $code"
expect_has 422 'missing field `payload`' POST /messages/reply/0123456789abcdef "${json[@]}" \
    --data-binary "{\"dst\":{\"ip\":\"$ipB\"}}"

# A receive that waits holds no lock that other calls need: GET /admin answers meanwhile.
ip netns exec $A curl -s -o /dev/null --max-time 10 "http://$api/api/v1/messages?timeout=4&topic=bm9ib2R5" &
long=$!
sleep 0.5
t0=$(date +%s%N)
expect_has 200 '"nodePubkey"' GET /admin
[ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 2000 ] || fail "GET /admin waited behind a receive"
wait $long || true

# --- topics -----------------------------------------------------------------------------------
expect 200 '{"accept":true}' GET /messages/topics/default
expect 204 "" PUT /messages/topics/default "${json[@]}" --data-binary '{"accept":false}'
expect 200 '{"accept":false}' GET /messages/topics/default
expect 204 "" PUT /messages/topics/default "${json[@]}" --data-binary '[true]'
expect 200 '{"accept":true}' GET /messages/topics/default
expect_has 422 'missing field `accept`' PUT /messages/topics/default "${json[@]}" --data-binary '{}'
expect_has 422 'accept: invalid type: string "yes", expected a boolean' PUT \
    /messages/topics/default "${json[@]}" --data-binary '{"accept":"yes"}'
expect_has 422 'expected struct DefaultTopicActionRequest with 1 element' PUT \
    /messages/topics/default "${json[@]}" --data-binary '[]'
expect 415 "Expected request with \`Content-Type: application/json\`" PUT \
    /messages/topics/default -H 'Content-Type:' --data-binary '{"accept":true}'

expect 200 '[]' GET /messages/topics
expect 201 "" POST /messages/topics "${json[@]}" --data-binary '[116,101,115,116]'
expect 200 '["dGVzdA=="]' GET /messages/topics
expect_has 422 'Failed to deserialize the JSON body into the target type: ' POST \
    /messages/topics "${json[@]}" --data-binary '[256]'
expect_has 422 'Failed to deserialize the JSON body into the target type: ' POST \
    /messages/topics "${json[@]}" --data-binary '"test"'
expect 415 "Expected request with \`Content-Type: application/json\`" POST /messages/topics \
    --data-binary '[1]'

expect 200 '[]' GET /messages/topics/dGVzdA==/sources
expect 404 "" GET /messages/topics/bm9uZQ==/sources
expect 400 "" GET /messages/topics/dGVzdA/sources
expect 400 "" GET /messages/topics/dGVzdA===/sources
expect 201 "" POST /messages/topics/dGVzdA==/sources "${json[@]}" --data-binary '{"subnet":"400::/64"}'
expect 200 '["400::/64"]' GET /messages/topics/dGVzdA==/sources
expect 400 "" POST /messages/topics/dGVzdA==/sources "${json[@]}" --data-binary '{"subnet":"nope"}'
expect 400 "" POST /messages/topics/dGVzdA/sources "${json[@]}" --data-binary '{"subnet":"400::/64"}'
expect_has 422 'missing field `subnet`' POST /messages/topics/dGVzdA==/sources "${json[@]}" \
    --data-binary '{}'
expect 200 '["400::/64"]' GET /messages/topics/dGVzdA==/sources
expect 204 "" DELETE /messages/topics/dGVzdA==/sources/400::%2F64
expect 200 '[]' GET /messages/topics/dGVzdA==/sources
expect 400 "" DELETE /messages/topics/dGVzdA==/sources/nope

# A topic whose base64 holds "+" and "/" reaches its route percent-encoded; the URL-safe
# alphabet is refused.
expect 201 "" POST /messages/topics "${json[@]}" --data-binary '[251,255,191]'
expect 200 '[]' GET /messages/topics/%2B%2F%2B%2F/sources
expect 400 "" GET /messages/topics/-_-_/sources
expect 204 "" DELETE /messages/topics/%2B%2F%2B%2F

expect 200 'null' GET /messages/topics/dGVzdA==/forward
expect 200 'null' GET /messages/topics/bm9uZQ==/forward
expect 204 "" PUT /messages/topics/dGVzdA==/forward "${json[@]}" \
    --data-binary '{"socketPath":"/run/rc-test.sock"}'
expect 200 '"/run/rc-test.sock"' GET /messages/topics/dGVzdA==/forward
# The desktop client's spelling is read too.
expect 204 "" PUT /messages/topics/dGVzdA==/forward "${json[@]}" \
    --data-binary '{"socket_path":"/run/rc-other.sock"}'
expect 200 '"/run/rc-other.sock"' GET /messages/topics/dGVzdA==/forward
expect_has 400 "" PUT /messages/topics/dGVzdA==/forward "${json[@]}" \
    --data-binary '{"socketPath":"relative.sock"}'
expect 404 "" PUT /messages/topics/bm9uZQ==/forward "${json[@]}" \
    --data-binary '{"socketPath":"/run/rc-test.sock"}'
expect_has 422 'missing field `socketPath`' PUT /messages/topics/dGVzdA==/forward "${json[@]}" \
    --data-binary '{"path":"/x"}'
expect 400 "" PUT /messages/topics/dGVzdA/forward "${json[@]}" --data-binary '{"socketPath":"/x"}'
expect 204 "" DELETE /messages/topics/dGVzdA==/forward
expect 200 'null' GET /messages/topics/dGVzdA==/forward
expect 404 "" DELETE /messages/topics/bm9uZQ==/forward
expect 400 "" DELETE /messages/topics/dGVzdA/forward

expect 204 "" DELETE /messages/topics/dGVzdA==
expect 200 '[]' GET /messages/topics
expect 400 "" DELETE /messages/topics/dGVzdA

# --- the command-line client ------------------------------------------------------------------
# cli NS args...: the executable as a client in that namespace. What it prints is in $out
# (standard output, which holds no log line), standard error (log lines and the returned
# error, printed once) in $err, the exit status in $st.
logline='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z +[A-Z]+ '
cli() {
    local ns=$1
    shift
    st=0
    ip netns exec "$ns" timeout 60 "$daemon" "$@" >"$work/cli.out" 2>"$work/cli.err" || st=$?
    out=$(cat "$work/cli.out")
    err=$(cat "$work/cli.err")
    if grep -qE "$logline" "$work/cli.out"; then
        fail "a log line on the client's standard output: $out"
    fi
}

cli $A peers list
[ $st = 0 ] || fail "peers list: status $st: $err"
[[ "$out" == *"| Protocol | Socket"*"| Tcp      | [fd00:7263::2]:9651 | Static | Alive "* ]] ||
    fail "peers list table:
$out"
cli $A peers list --json
[ $st = 0 ] && [[ "$out" == '['*'"socketAddr": "[fd00:7263::2]:9651"'* ]] ||
    fail "peers list --json: $st $out"
cli $A peers add "tcp://[fd00:7263::2]:9651"
[ $st = 1 ] && [[ "$err" == "Error: Failed to add peer: HTTP status client error (409 Conflict)"*": A peer identified by that endpoint already exists" ]] ||
    fail "a duplicate peers add: status $st: $err"
cli $A peers add "tcp://[fd00:7263::8]:9651" "tcp://[fd00:7263::9]:9651"
[ $st = 0 ] || fail "peers add: status $st: $err"
cli $A peers remove "tcp://[fd00:7263::8]:9651" "tcp://[fd00:7263::9]:9651"
[ $st = 0 ] || fail "peers remove: status $st: $err"
cli $A peers remove "tcp://[fd00:7263::8]:9651"
[ $st = 1 ] && [[ "$err" == "Error: Failed to delete peer: HTTP status client error (404 Not Found)"* ]] ||
    fail "removing an unknown peer: status $st: $err"

cli $A routes selected
[ $st = 0 ] && [[ "$out" == *"| Subnet "*"| TCP "*"fd00:7263::2"* ]] ||
    fail "routes selected: $st $out $err"
for sub in selected fallback queried no-route; do
    cli $A routes $sub --json
    [ $st = 0 ] && [[ "$out" == \[*\] ]] || fail "routes $sub --json: $st $out $err"
    # The metrics port answers these paths with an error page: a failure, not a listing.
    cli $A --api-addr 127.0.0.1:9100 routes $sub --json
    [ $st = 1 ] && [ -z "$out" ] && [[ "$err" == *"HTTP status client error (404 Not Found)"* ]] ||
        fail "routes $sub --json on an error page: status $st, '$out', $err"
done
cli $A --api-addr 127.0.0.1:9100 peers list --json
[ $st = 1 ] && [ -z "$out" ] || fail "peers list --json on an error page: status $st, '$out'"
cli $A --api-addr 127.0.0.1:9 peers list
[ $st = 1 ] && [[ "$err" == "Error: Failed to retrieve peers: "* ]] || fail "no daemon: status $st: $err"

cli $A message send --wait --reply-to 0123456789abcdef "$ipB" hi
[ $st = 1 ] && [[ "$err" == *"Only one of --reply-to or --wait is allowed"* ]] ||
    fail "--wait with --reply-to: $st $err"
cli $A message send 10.0.0.1 hi
[ $st = 1 ] && [[ "$err" == *"IPv6 address is not part of the ravelnet subnet"* ]] ||
    fail "an address outside the overlay: $st $err"
# No receiver answers within a second: the id is printed and the command fails.
cli $A message send --wait --timeout 1 --topic nobody "$ipB" "nobody answers"
[ $st = 1 ] && [[ "$out" =~ ^\{\"id\":\"[0-9a-f]{16}\"\}$ ]] &&
    [[ "$err" == *"408 Request Timeout"* ]] || fail "a reply time-out: status $st, '$out', $err"
# The message still reaches B's inbox. (Each receive here filters on its own topic: the inbox
# also holds what the REST checks above sent to B.)
cli $B message receive --timeout 10 --topic nobody
[ $st = 0 ] && [[ "$out" == *'"topic":"nobody","payload":"nobody answers"}' ]] ||
    fail "B did not receive the unanswered message: $st $out $err"
cli $B message receive --timeout 0 --topic nobody
[ $st = 0 ] && [ -z "$out" ] || fail "no second message: $st '$out'"

# A sends and waits; B receives, replies; A's waiting command prints the reply.
(ip netns exec $A timeout 60 "$daemon" message send --wait --timeout 30 --topic chat "$ipB" ping \
    >"$work/wait.out" 2>"$work/wait.err"; echo $? >"$work/wait.status") &
waiter=$!
cli $B message receive --timeout 20 --topic chat
[ $st = 0 ] || fail "B's receive: status $st: $err"
[[ "$out" =~ ^\{\"id\":\"([0-9a-f]{16})\",\"srcIp\":\"$ipA\",\"srcPk\":\"$keyA\",\"dstIp\":\"$ipB\",\"dstPk\":\"$keyB\",\"topic\":\"chat\",\"payload\":\"ping\"\}$ ]] ||
    fail "B's received message: $out"
ping_id=${BASH_REMATCH[1]}
cli $B message send --reply-to "$ping_id" "$ipA" pong
[ $st = 0 ] && [ -z "$out" ] || fail "B's reply: status $st, '$out', $err"
for _ in $(seq 1 300); do
    [ -s "$work/wait.status" ] && break
    sleep 0.1
done
wait $waiter || true
[ "$(cat "$work/wait.status" 2>/dev/null)" = 0 ] || fail "A's waiting send: $(cat "$work/wait.err")"
reply=$(cat "$work/wait.out")
[[ "$reply" =~ ^\{\"id\":\"$ping_id\",\"srcIp\":\"$ipB\",\"srcPk\":\"$keyB\",\"dstIp\":\"$ipA\",\"dstPk\":\"$keyA\",\"payload\":\"pong\"\}$ ]] ||
    fail "A's waiting send printed: $reply"

# A message by key, received raw.
cli $A message send --topic raw "$keyB" "raw bytes"
[ $st = 0 ] && [[ "$out" =~ ^\{\"id\":\"[0-9a-f]{16}\"\}$ ]] || fail "send by key: $st '$out' $err"
cli $B message receive --timeout 10 --topic raw --raw
[ $st = 0 ] && [ "$out" = "raw bytes" ] || fail "raw receive: $st '$out' $err"

# A second daemon on A's API address ends its start naming the REST API (exit 1): the client
# calls meant for it would otherwise reach A, which answers with its own key. Its JSON-RPC
# address beyond loopback is warned about before.
status=0
timeout 30 ip netns exec $A "$daemon" --no-tun --disable-quic --disable-peer-discovery \
    --key-file "$work/A2.key" -t 9661 --jsonrpc-addr "[fd00:7263::1]:8998" \
    </dev/null >"$work/A2.log" 2>&1 || status=$?
[ "$status" = 1 ] || fail "the second daemon on A's API address: status $status, want 1"
grep -q "^Error: REST API on $api: Address already in use" "$work/A2.log" ||
    fail "the second daemon's error: $(tail -n 3 "$work/A2.log")"
grep -q "Management API on \[fd00:7263::1\]:8998 is reachable from other hosts and has no authentication" \
    "$work/A2.log" || fail "no warning about the JSON-RPC address beyond loopback"
! grep -q "REST API listening" "$work/A2.log" || fail "the second daemon says REST listens"
req $A GET /admin
[ "$code" = 200 ] && [[ "$body" == *"$keyA"* ]] || fail "A's REST after the second daemon: $code $body"
expect_has 200 '"nodePubkey"' GET /admin

# Peeking leaves the message in the inbox: B answers the same message twice.
req $B GET '/messages?peek=true'
first="$code $body"
req $B GET '/messages?peek=true'
[[ "$first" == "200 {"* ]] && [ "$first" = "$code $body" ] || fail "peeking twice: $first / $code $body"

echo "REST checks: $checks (and the client's)"
echo "1 passed, 0 failed"
