# Shared by the network-namespace test scripts (sourced, not run).

# Ends every process in the given namespaces (TERM, then KILL half a second later) and deletes
# the namespaces. Namespaces that do not exist are passed over.
remove_namespaces() {
    local ns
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
