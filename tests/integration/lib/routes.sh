# Route helpers of the network-namespace test scripts (sourced, not run), over each daemon's
# REST API on 127.0.0.1:8989 in its namespace.

# selected NAMESPACE: the subnets of its selected routes, one a line (nothing when it does not
# answer within 3 s).
selected() {
    ip netns exec "$1" curl -s --max-time 3 http://127.0.0.1:8989/api/v1/admin/routes/selected |
        python3 -c 'import json,sys; [print(r["subnet"]) for r in json.load(sys.stdin)]' 2>/dev/null ||
        true
}

# subnet_of ADDRESS: its /64 as the API writes it.
subnet_of() {
    python3 -c 'import ipaddress,sys; print(ipaddress.ip_network(sys.argv[1] + "/64", strict=False).compressed)' "$1"
}

# wait_route NAMESPACE SUBNET SECONDS: waits until the subnet is among its selected routes.
wait_route() {
    for _ in $(seq 1 $(($3 * 10))); do
        selected "$1" | grep -qx "$2" && return 0
        sleep 0.1
    done
    return 1
}
