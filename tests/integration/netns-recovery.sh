#!/usr/bin/env bash
# Four real daemons in network namespaces on one bridge; A and C dial B and D, so A and C are
# joined two ways:
#
#        +--- B ---+
#   A ---+         +--- C
#        +--- D ---+
#
# Checked with pings, as a host sees it:
#   - alone, before any peer is up, A answers an unknown overlay address with destination
#     unreachable within 6 s;
#   - the next hop of A's route to C is killed with SIGKILL: A and C answer each other again
#     within 10 s over the other way;
#   - the killed daemon starts again with the same key and arguments: it answers A within 15 s.
# Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$@"

tag=$$
BR=rvrbr-$tag
declare -A ns addr
for n in A B C D; do
    ns[$n]=rvr$n-$tag
done
addr[A]=fd00:7e::1 addr[B]=fd00:7e::2 addr[C]=fd00:7e::3 addr[D]=fd00:7e::4

fail() {
    echo "FAIL: $*"
    show_logs "${RAVELNET_TEST_LOG_LINES:-30}" A B C D
    exit 1
}

netns_add $BR "${ns[@]}"
ip -n $BR link add br0 type bridge forward_delay 0 stp_state 0
ip -n $BR link set br0 up
for n in A B C D; do
    ip link add "v$n-$tag" netns "${ns[$n]}" type veth peer name "b$n-$tag" netns $BR
    ip -n $BR link set "b$n-$tag" master br0 up
    ip -n "${ns[$n]}" addr add "${addr[$n]}/64" dev "v$n-$tag" nodad
    ip -n "${ns[$n]}" link set "v$n-$tag" up
done

declare -A args
args[A]="--peers tcp://[${addr[B]}]:9651 tcp://[${addr[D]}]:9651"
args[C]="--peers tcp://[${addr[B]}]:9651 tcp://[${addr[D]}]:9651"
args[B]="" args[D]=""
start() {  # name; the same directory (and so the same key file) every time
    local n=$1
    mkdir -p "$work/$n"
    # shellcheck disable=SC2086
    (cd "$work/$n" && RUST_LOG=${RAVELNET_TEST_LOG:-info} exec ip netns exec "${ns[$n]}" \
        "$daemon" --disable-quic --disable-peer-discovery --tun-name rv0 ${args[$n]} \
        >>"$work/$n/log" 2>&1) &
    disown
}
now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$(now)"; }
# Pings from one daemon's namespace every 0.5 s until one is answered or `limit` seconds pass.
answers_within() {  # from to-address limit
    local deadline
    deadline=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "$(now)" "$3")
    while python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)" \
        "$(now)" "$deadline"; do
        ip netns exec "${ns[$1]}" ping -6 -c 1 -W 1 "$2" >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}

# A alone: its peers are not running, so nobody can be asked.
start A
ipA=$(logged_overlay_ip "$work/A/log") || fail "A did not come up"
t0=$(now)
ip netns exec "${ns[A]}" ping -6 -c 1 -w 8 "5ff:dead:beef::1" >"$work/none" 2>&1 || true
grep -qiE "unreachable|no route" "$work/none" || { cat "$work/none"; fail "no destination unreachable without peers"; }
took=$(elapsed "$t0")
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 6 else 1)" "$took" ||
    fail "destination unreachable came after $took s, not within 6 s"
echo "unknown address without peers: destination unreachable after $took s"

for n in B C D; do
    start $n
done
declare -A ip
ip[A]=$ipA
for n in B C D; do
    ip[$n]=$(logged_overlay_ip "$work/$n/log") || fail "$n did not come up"
done
answers_within A "${ip[C]}" 60 || fail "A cannot ping C"
answers_within C "${ip[A]}" 10 || fail "C cannot ping A"

# The next hop of A's route to C, from A's selected routes.
hop=$(ip netns exec "${ns[A]}" curl -s --max-time 3 http://127.0.0.1:8989/api/v1/admin/routes/selected |
    python3 -c "
import ipaddress, json, sys
routes, c = json.load(sys.stdin), ipaddress.ip_address(sys.argv[1])
for r in routes:
    if c in ipaddress.ip_network(r['subnet'], strict=False):
        print('B' if '${addr[B]}]' in r['nextHop'] else 'D')
" "${ip[C]}")
[ -n "$hop" ] || fail "A has no selected route to C"
echo "A reaches C through $hop; killing it"

pid=$(ip netns pids "${ns[$hop]}" | head -n 1)
t0=$(now)
kill -KILL "$pid"
answers_within A "${ip[C]}" 10 || fail "A and C do not answer each other within 10 s of the kill"
echo "after the kill of $hop, A and C answer each other after $(elapsed "$t0") s"

t0=$(now)
start "$hop"
answers_within A "${ip[$hop]}" 15 || fail "$hop does not answer A within 15 s of its restart"
echo "$hop restarted: it answers A after $(elapsed "$t0") s"
answers_within C "${ip[$hop]}" 5 || fail "$hop does not answer C after its restart"

for n in A B C D; do
    ip netns pids "${ns[$n]}" | xargs -r kill -TERM
done
echo "1 passed, 0 failed"
