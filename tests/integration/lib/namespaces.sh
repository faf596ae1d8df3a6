# Shared by the network-namespace test scripts (sourced, not run).
#
# A script begins with
#     . "$(dirname "$0")/lib/namespaces.sh"
#     netns_begin "$@"            # $build, $daemon and $work; skipped unless root
#     netns_add $A $B             # removed again at exit, with $work
#     netns_veth $A va fd00:1::1 $B vb fd00:1::2
# and may define `netns_on_exit` for more clean-up (run first). Daemons started with
# `start_daemon` log to $work/NAME/log, which `wait_log` and `show_logs` read.

netns_made=()

# The build directory given as the first argument ($build), its daemon ($daemon) and a scratch
# directory ($work, made with the given mktemp arguments if any). Without root the script ends
# here, skipped.
netns_begin() {
    build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
    daemon="$build/src/ravelnet-private"
    [ "$(id -u)" -eq 0 ] || {
        echo "needs root; skipped"
        exit 0
    }
    shift
    work=$(mktemp -d "$@")
    trap netns_cleanup EXIT
}

netns_cleanup() {
    if declare -F netns_on_exit >/dev/null; then
        netns_on_exit || true
    fi
    remove_namespaces "${netns_made[@]}"
    rm -rf "$work"
}

# Makes each namespace with its loopback up; they are removed at exit.
netns_add() {
    local ns
    for ns in "$@"; do
        ip netns add "$ns"
        netns_made+=("$ns")
        ip -n "$ns" link set lo up
    done
}

# netns_veth NS_A DEV_A ADDR_A NS_B DEV_B ADDR_B: a veth pair between two namespaces, each end
# up with its address in a /64 (no duplicate detection, so usable at once).
netns_veth() {
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
    ip -n "$1" addr add "$3/64" dev "$2" nodad
    ip -n "$4" addr add "$6/64" dev "$5" nodad
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}

# start_daemon NAME NAMESPACE ARGS...: the daemon in the background, in $work/NAME (so its key
# file stays there across restarts), its output appended to $work/NAME/log and its pid in
# $work/NAME/pid. The log level is $RAVELNET_TEST_LOG, else $netns_log_level, else info.
start_daemon() {
    local name=$1 ns=$2
    shift 2
    mkdir -p "$work/$name"
    (cd "$work/$name" &&
        RUST_LOG=${RAVELNET_TEST_LOG:-${netns_log_level:-info}} exec ip netns exec "$ns" \
            "$daemon" "$@" >>"$work/$name/log" 2>&1) &
    echo $! >"$work/$name/pid"
}

# wait_log NAME PATTERN [SECONDS]: waits until NAME's log has a line matching PATTERN (30 s by
# default).
wait_log() {
    local end=$((SECONDS + ${3:-30}))
    while [ $SECONDS -lt $end ]; do
        grep -q "$2" "$work/$1/log" 2>/dev/null && return 0
        sleep 0.1
    done
    grep -q "$2" "$work/$1/log" 2>/dev/null
}

# show_logs LINES NAME...: the last lines of each daemon's log, for a failure report.
show_logs() {
    local lines=$1 name
    shift
    for name in "$@"; do
        echo "--- log of $name"
        tail -n "$lines" "$work/$name/log" 2>/dev/null || true
    done
}

# Ends every process in the given namespaces (TERM, then KILL half a second later) and deletes
# the namespaces. Namespaces that do not exist are passed over.
remove_namespaces() {
    local ns
    [ $# -gt 0 ] || return 0
    for ns in "$@"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
    done
    sleep 0.5
    for ns in "$@"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
}

# The overlay address that a daemon wrote to its log file at start-up, waiting at most 30 s.
logged_overlay_ip() {
    local ip
    for _ in $(seq 1 300); do
        ip=$(sed -n 's/.*Node overlay IP: \([0-9a-f:]*\).*/\1/p' "$1" | head -n 1)
        if [ -n "$ip" ]; then
            echo "$ip"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# The public key that daemon NAME wrote to its log at start-up (empty before that).
logged_pubkey() {
    sed -n 's/.*Router created. Pubkey: \([0-9a-f]*\).*/\1/p' "$work/$1/log" | head -n 1
}

# wait_rest NAMESPACE [SECONDS]: waits until the daemon's REST API in NAMESPACE answers (30 s
# by default).
wait_rest() {
    local end=$((SECONDS + ${2:-30}))
    while [ $SECONDS -lt $end ]; do
        ip netns exec "$1" curl -s --max-time 2 http://127.0.0.1:8989/api/v1/admin 2>/dev/null |
            grep -q nodePubkey && return 0
        sleep 0.1
    done
    return 1
}
