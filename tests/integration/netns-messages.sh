#!/usr/bin/env bash
# Messages between real daemons in network namespaces, over TCP links on veth pairs:
#
#   mgA-$$ [fd00:1a::1] ---veth--- [fd00:1a::2] mgB-$$ [fd00:1b::2] ---veth--- [fd00:1b::3] mgC-$$
#
# Messages ride the overlay data path, so the daemons run without TUN. A's link is rate-limited
# so that a 1 MiB message spends a while in each state. Checked, driven through the command-line
# client and the REST API:
# - a 1 MiB message with a topic goes from A to C, intact, while A's status of it moves
#   pending (C's topic has no sources yet; its REST API adds one) -> sending -> received ->
#   read (C takes it out of its inbox);
# - C's default action Reject refuses an unlisted topic: the message stays pending;
# - C forwards a topic to a Unix socket and the socket's answer reaches A, waiting for a reply;
# - A's default action is Reject too: a real reply still reaches it, a forged one does not.
# Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"
# The system interpreter: only its standard library is used, for the socket server.
py=/usr/bin/python3
[ -x "$py" ] || { echo "$py missing"; exit 1; }
command -v curl >/dev/null || { echo "curl missing"; exit 1; }
command -v jq >/dev/null || { echo "jq missing"; exit 1; }

tag=$$
A=mgA-$tag B=mgB-$tag C=mgC-$tag
server_pid=""
netns_on_exit() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; }

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-30}" A B C
    [ -f "$work/states" ] && { echo "--- states seen by A"; cat "$work/states"; }
    exit 1
}

netns_add $A $B $C
netns_veth $A mgab-$tag fd00:1a::1 $B mgba-$tag fd00:1a::2
netns_veth $B mgbc-$tag fd00:1b::2 $C mgcb-$tag fd00:1b::3
# About 24 Mbit/s out of A: a megabyte takes a good part of a second.
tc -n $A qdisc add dev mgab-$tag root tbf rate 24mbit burst 32kbit latency 400ms

# Topic files. C: unlisted topics refused; "bulk" listed without sources (nobody, for now);
# "svc" from anyone in the overlay, forwarded to a socket. A: unlisted topics refused (replies
# come without topic).
sock="$work/svc.sock"
cat >"$work/topics-C.toml" <<EOF
default = "Reject"

[bulk]
subnets = []

[svc]
subnets = ["400::/7"]
forward_socket = "$sock"
EOF
printf 'default = "Reject"\n' >"$work/topics-A.toml"

start() {  # name namespace extra-args...
    start_daemon "$1" "$2" --no-tun --disable-quic --disable-peer-discovery "${@:3}"
}
pubkey() { sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/$1/log" | head -n 1; }
cli() {  # namespace args...: the command-line client against that namespace's daemon
    local ns=$1
    shift
    timeout 60 ip netns exec "$ns" "$daemon" "$@"
}
status() {  # namespace id -> the state as compact JSON ("pending", {"sending":...}, ...)
    ip netns exec "$1" curl -s --max-time 5 "http://127.0.0.1:8989/api/v1/messages/status/$2" |
        jq -c .state 2>/dev/null || true
}
wait_state() {  # namespace id state seconds
    for _ in $(seq 1 $(($4 * 10))); do
        [ "$(status "$1" "$2")" = "$3" ] && return 0
        sleep 0.1
    done
    return 1
}

start B $B
start C $C --peers "tcp://[fd00:1b::2]:9651" --topic-config "$work/topics-C.toml"
start A $A --peers "tcp://[fd00:1a::2]:9651" --topic-config "$work/topics-A.toml"
for n in A B C; do
    wait_log $n "Router created" || fail "$n did not start"
done
pkA=$(pubkey A)
pkC=$(pubkey C)
# Both links up (A and C dial B), and both REST servers answering.
wait_log A "Connected to new peer" && wait_log C "Connected to new peer" ||
    fail "the links did not come up"
for ns in $A $C; do
    ok=""
    for _ in $(seq 1 300); do
        ip netns exec $ns curl -s --max-time 2 http://127.0.0.1:8989/api/v1/admin |
            grep -q nodePubkey && { ok=1; break; }
        sleep 0.1
    done
    [ -n "$ok" ] || fail "no REST API in $ns"
done

# 1 MiB with a topic. C lists the topic without sources at first, so it refuses the INIT and
# the message waits in "pending"; C's REST API then allows the whole overlay.
head -c $((1 << 20)) /dev/urandom >"$work/big"
cli $A message send --topic bulk --msg-path "$work/big" "$pkC" >"$work/sent" ||
    fail "message send failed: $(cat "$work/sent")"
id=$(jq -r .id "$work/sent")
[ "${#id}" = 16 ] || fail "no message id in: $(cat "$work/sent")"
(
    last=""
    for _ in $(seq 1 1200); do  # at most about two minutes
        s=$(status $A "$id")
        if [ -n "$s" ] && [ "$s" != "$last" ]; then
            echo "$s" >>"$work/states"
            last=$s
        fi
        [ "$s" = '"read"' ] && break
        sleep 0.05
    done
) &
poller=$!
sleep 1
[ "$(status $A "$id")" = '"pending"' ] || fail "the message is not pending while C refuses it"
ip netns exec $C curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST \
    -H 'content-type: application/json' -d '{"subnet":"400::/7"}' \
    "http://127.0.0.1:8989/api/v1/messages/topics/$(printf bulk | base64)/sources" >"$work/code"
[ "$(cat "$work/code")" = 201 ] || fail "adding a source to C's topic answered $(cat "$work/code")"
wait_state $A "$id" '"received"' 90 || fail "the message did not reach C"
cli $C message receive --topic bulk --timeout 10 --msg-path "$work/got" >"$work/recv" ||
    fail "message receive failed: $(cat "$work/recv")"
cmp -s "$work/big" "$work/got" || fail "C received other bytes than A sent"
[ "$(jq -r .srcPk "$work/recv")" = "$pkA" ] || fail "wrong sender in: $(cat "$work/recv")"
[ "$(jq -r .topic "$work/recv")" = bulk ] || fail "wrong topic in: $(cat "$work/recv")"
wait_state $A "$id" '"read"' 10 || fail "A did not learn that C read the message"
wait "$poller" || true
echo "states seen by A: $(tr '\n' ' ' <"$work/states")"
# Each state in order; "sending" is seen with its chunk counts, whose sum is the chunk count.
order=$(sed -e 's/^{"sending".*/sending/' -e 's/"//g' "$work/states" | uniq | tr '\n' ' ')
[ "$order" = "pending sending received read " ] || fail "the states went $order"
grep '^{"sending"' "$work/states" | jq -e '.sending.pending + .sending.sent + .sending.acked == 807' \
    >/dev/null || fail "the chunk counts do not add up to 807"

# An unlisted topic under C's Reject: not even the INIT is taken, so it stays pending.
cli $A message send --topic denied "$pkC" "not for you" >"$work/denied" ||
    fail "message send failed: $(cat "$work/denied")"
denied=$(jq -r .id "$work/denied")
sleep 3
[ "$(status $A "$denied")" = '"pending"' ] || fail "the refused message is $(status $A "$denied")"
cli $C message receive --timeout 1 >"$work/none" || fail "receive on C failed"
[ ! -s "$work/none" ] || fail "C has a message it should have refused: $(cat "$work/none")"

# C's "svc" topic goes to a Unix socket; the socket's answer goes back to A as the reply.
cat >"$work/server.py" <<'EOF'
import os, socket, sys
path = sys.argv[1]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(1)
srv.settimeout(60)
conn, _ = srv.accept()
conn.settimeout(10)
data = b""
while True:
    part = conn.recv(65536)
    if not part:
        break
    data += part
conn.sendall(b"re:" + data)
conn.close()
srv.close()
os.unlink(path)
EOF
ip netns exec $C "$py" "$work/server.py" "$sock" &
server_pid=$!
for _ in $(seq 1 50); do
    [ -S "$sock" ] && break
    sleep 0.1
done
[ -S "$sock" ] || fail "the socket server did not start"
cli $A message send --wait --timeout 30 --topic svc "$pkC" "question" >"$work/reply" ||
    fail "message send --wait failed: $(cat "$work/reply")"
[ "$(jq -r .payload "$work/reply")" = "re:question" ] || fail "no reply from the socket: $(cat "$work/reply")"
[ "$(jq -r .srcPk "$work/reply")" = "$pkC" ] || fail "the reply is not from C: $(cat "$work/reply")"
wait "$server_pid" || fail "the socket server failed"
server_pid=""

# A refuses unlisted topics; replies have none. C answers A's big message (A's outbox holds it,
# sent to C): taken. A reply to an id A never sent to C: refused like any message.
forged=0011223344556677
cli $C message send --reply-to "$forged" "$pkA" "forged" >"$work/forged" || true
cli $C message send --reply-to "$id" "$pkA" "thanks" >"$work/answer" ||
    fail "the reply could not be sent: $(cat "$work/answer")"
cli $A message receive --timeout 20 >"$work/answered" || fail "receive on A failed"
[ "$(jq -r .payload "$work/answered")" = thanks ] || fail "A did not get the reply: $(cat "$work/answered")"
[ "$(jq -r .id "$work/answered")" = "$id" ] || fail "the reply has another id: $(cat "$work/answered")"
cli $A message receive --timeout 2 >"$work/more" || fail "receive on A failed"
[ ! -s "$work/more" ] || fail "A took a forged reply: $(cat "$work/more")"
[ "$(status $C "$forged")" = '"pending"' ] || fail "the forged reply is $(status $C "$forged")"

# SIGTERM ends every daemon.
for ns in $A $B $C; do
    ip netns pids "$ns" | xargs -r kill -TERM
done
for _ in $(seq 1 50); do
    [ -z "$(ip netns pids $A)$(ip netns pids $B)$(ip netns pids $C)" ] && break
    sleep 0.1
done
echo "1 passed, 0 failed"
