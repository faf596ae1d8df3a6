#!/usr/bin/env bash
# The daemon's entry as an operator meets it, with real daemons in one network namespace:
#
#   deA-$$ (loopback only; REST 127.0.0.1:8989, JSON-RPC 127.0.0.1:8990, metrics 127.0.0.1:9100)
#
# 1. Configuration that is wrong stops the start: a table of cases, each exits 1 with one
#    "Error: " line naming the file and the reason; an unknown key is only a warning.
# 2. The first log lines say where to reach the daemon (version, every listen address, overlay
#    address without TUN); a taken QUIC port names the listener.
# 3. Client subcommands: data on standard output (`-d --json` pipes into a JSON parser), logs
#    and errors on standard error, each failure once, with the daemon's refusal text.
#    A port that accepts and never answers ends a client subcommand with an error naming it.
# 4. The known-peers gauge follows adds and removals over REST.
# 5. A daemon whose standard output reader has gone keeps serving REST.
# 6. Listeners, a table with one row per listener (TCP, TLS, QUIC, REST, JSON-RPC, metrics):
#    its port taken ends start-up with exit 1 and an error naming it and its address, and
#    nothing says "Listening" for it; given port 0, the log names the port the kernel chose
#    (and the daemon listens there). A non-root daemon asked for a firewall mark does not
#    start. A TUN name another device holds is named in the error. Started with descriptors
#    0-2 closed, the daemon still serves.
# 7. The systemd unit in scripts/ starts the daemon as its ExecStart says (paths moved into the
#    scratch directory), with the key in the state folder; systemd-analyze accepts the unit.
# Needs root.
set -euo pipefail
. "$(dirname "$0")/lib/namespaces.sh"
netns_begin "$1" -t ravelnet-entry.XXXXXX
command -v curl >/dev/null || { echo "curl missing"; exit 1; }
py=/usr/bin/python3

tag=$$
A=deA-$tag
api=127.0.0.1:8989
checks=0
fail() {
    echo "FAIL: $*"
    for f in "$work"/*.log "$work"/*.err; do
        [ -f "$f" ] || continue
        echo "--- $f"
        tail -n 20 "$f" || true
    done
    exit 1
}
trap 'fail "line $LINENO: $BASH_COMMAND (status $?)"' ERR
ok() { checks=$((checks + 1)); }

netns_add $A
in_ns() { ip netns exec "$A" "$@"; }

# wait_for SECONDS COMMAND...: polls every 0.1 s.
wait_for() {
    local n=$(($1 * 10))
    shift
    for _ in $(seq 1 "$n"); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}
rest_up() { in_ns curl -sf -o /dev/null "http://$api/api/v1/admin"; }
# Stops every daemon of the namespace and waits until the ports are free again.
stop_all() {
    ip netns pids "$A" | xargs -r kill -TERM 2>/dev/null || true
    wait_for 10 bash -c "[ -z \"\$(ip netns pids $A)\" ]" || fail "daemons did not stop"
}

# --- 1. configuration failures -------------------------------------------------------------
cd "$work"
printf 'default = "reject"\n' >topic-lower.toml
printf 'default = "Rejct"\n' >topic-typo.toml
printf 'default = "Reject"\n[chat]\nsubnets = ["400::/7", "400::x/64"]\n' >topic-subnet.toml
printf 'peers = []\nnetwork_name = "ravel-net"\n' >half-private.toml
printf 'peers = []\ntcp_listen_port = [\n' >syntax.toml

# name | args | text the one "Error: " line must hold
while IFS='|' read -r name args want; do
    [ -n "$name" ] || continue
    status=0
    # shellcheck disable=SC2086
    timeout 30 ip netns exec "$A" "$daemon" --no-tun --key-file "$work/key.bin" $args \
        </dev/null >"$work/case.out" 2>"$work/case.err" || status=$?
    [ "$status" -eq 1 ] || fail "$name: exit status $status, want 1"
    [ "$(grep -c '^Error: ' "$work/case.err")" -eq 1 ] || fail "$name: not one Error line"
    grep -qF "Error: $want" "$work/case.err" ||
        fail "$name: error is '$(cat "$work/case.err")', want '$want'"
    ok
done <<EOF
topic file unparsable|--topic-config $work/topic-lower.toml|topic configuration "$work/topic-lower.toml": invalid value for \`default\`: "reject", expected "Accept" or "Reject"
topic default misspelt|--topic-config $work/topic-typo.toml|topic configuration "$work/topic-typo.toml": invalid value for \`default\`: "Rejct"
topic file missing|--topic-config $work/no-such.toml|topic configuration "$work/no-such.toml": could not read the file: No such file or directory
bad subnet in topic file|--topic-config $work/topic-subnet.toml|topic configuration "$work/topic-subnet.toml": invalid value in \`chat.subnets\`
half private network in file|--config-file $work/half-private.toml|$work/half-private.toml: \`network_name\` is set without \`network_key_file\`
TOML syntax error|--config-file $work/syntax.toml|$work/syntax.toml: TOML parse error at line
EOF
# The client subcommands read the file too, and fail the same way.
status=0
in_ns "$daemon" --config-file "$work/syntax.toml" peers list >/dev/null 2>"$work/case.err" || status=$?
[ "$status" -eq 1 ] && grep -qF "Error: $work/syntax.toml: TOML parse error" "$work/case.err" ||
    fail "a client subcommand with a broken file: status $status"
ok

# An unknown key is a warning with its name, and the daemon starts; the first lines say where
# to reach it.
printf 'peers = []\ncolour = "blue"\n' >unknown.toml
(exec ip netns exec "$A" "$daemon" --no-tun --disable-peer-discovery --key-file "$work/key.bin" \
    --config-file "$work/unknown.toml" --metrics-api-address 127.0.0.1:9100 \
    >"$work/unknown.log" 2>&1) &
wait_for 30 rest_up || fail "daemon with an unknown key did not start"
grep -q "WARN .*Ignoring unknown key \`colour\` in configuration file \"$work/unknown.toml\"" \
    "$work/unknown.log" || fail "no warning for the unknown key"
ok
wait_for 10 grep -q "Metrics listening" "$work/unknown.log" || fail "no metrics line"
for line in "Starting ravelnetd-private version=0.6.1" "Overlay address address=[45][0-9a-f]*:" \
    "Listening for TCP peers address=\[::\]:9651" "Listening for QUIC peers address=\[::\]:9651" \
    "REST API listening address=127.0.0.1:8989" "JSON-RPC API listening address=127.0.0.1:8990" \
    "Metrics listening address=127.0.0.1:9100"; do
    grep -q " INFO .*$line" "$work/unknown.log" || fail "start-up line missing: $line"
    ok
done

# A second daemon on the same QUIC port names the listener and its address.
status=0
timeout 30 ip netns exec "$A" "$daemon" --no-tun --disable-peer-discovery \
    --key-file "$work/key2.bin" -t 9700 --api-addr 127.0.0.1:8991 --jsonrpc-addr 127.0.0.1:8992 \
    </dev/null >/dev/null 2>"$work/quic.err" || status=$?
[ "$status" -eq 1 ] || fail "taken QUIC port: status $status"
grep -qF "Error: QUIC listener on [::]:9651: Address already in use" "$work/quic.err" ||
    fail "taken QUIC port: $(cat "$work/quic.err")"
ok

# --- 3. client output ------------------------------------------------------------------------
client() { in_ns "$daemon" --api-addr "$api" "$@"; }
for sub in "routes selected" "routes fallback" "peers list"; do
    # shellcheck disable=SC2086
    client -d $sub --json 2>"$work/client.err" | "$py" -m json.tool >/dev/null ||
        fail "$sub -d --json is not JSON on standard output"
    grep -q "DEBUG" "$work/client.err" || fail "$sub -d: the debug lines are not on stderr"
    ok
done

# A refusal: the daemon's text is shown, once, on standard error; nothing on standard output.
status=0
client peers remove "tcp://[2001:db8::1]:1" >"$work/client.out" 2>"$work/client.err" || status=$?
[ "$status" -eq 1 ] || fail "refused remove: status $status"
[ ! -s "$work/client.out" ] || fail "refused remove wrote to stdout: $(cat "$work/client.out")"
[ "$(wc -l <"$work/client.err")" -eq 1 ] || fail "refused remove: $(cat "$work/client.err")"
grep -q "^Error: Failed to delete peer: HTTP status client error (404 Not Found) for url (.*): A peer identified by that endpoint does not exist$" \
    "$work/client.err" || fail "refused remove: $(cat "$work/client.err")"
ok
status=0
client peers add "nonsense" >"$work/client.out" 2>"$work/client.err" || status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <"$work/client.err")" -eq 1 ] &&
    grep -q "^Error: Failed to add peer: HTTP status client error (400 Bad Request) for url (.*): .\+" \
        "$work/client.err" || fail "refused add: $(cat "$work/client.err")"
ok

# A port that accepts but never answers: the client gives up with an error naming the address,
# well before the bound of this check.
hold_port_cmd='import socket, time; s = socket.socket(); s.bind(("127.0.0.1", 9799)); s.listen(); print("held", flush=True); time.sleep(120)'
in_ns "$py" -c "$hold_port_cmd" >"$work/silent.out" 2>&1 &
silent=$!
wait_for 10 grep -q held "$work/silent.out" || fail "could not hold the silent port"
status=0
timeout 40 ip netns exec "$A" "$daemon" --api-addr 127.0.0.1:9799 peers list \
    >/dev/null 2>"$work/client.err" || status=$?
kill "$silent" 2>/dev/null || true
[ "$status" -eq 1 ] || fail "peers list on a silent port: status $status, want 1"
grep -q "^Error: .*http://127.0.0.1:9799/.*timed out" "$work/client.err" ||
    fail "peers list on a silent port: $(cat "$work/client.err")"
ok

# --- 4. the known-peers gauge ----------------------------------------------------------------
known_peers() {
    in_ns curl -sf "http://127.0.0.1:9100/metrics" |
        sed -n 's/^ravelnet_peer_manager_known_peers \([0-9]*\).*/\1/p'
}
table_size() { client peers list --json 2>/dev/null | "$py" -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
gauge_is() { [ "$(known_peers)" = "$1" ] && [ "$(table_size)" = "$1" ]; }
wait_for 5 gauge_is 0 || fail "gauge $(known_peers), table $(table_size), want 0"
ok
client peers add "tcp://[2001:db8::1]:9651" "quic://[2001:db8::2]:9651" "tcp://192.0.2.1:9651"
wait_for 5 gauge_is 3 || fail "after 3 adds: gauge $(known_peers), table $(table_size)"
ok
client peers remove "tcp://[2001:db8::1]:9651" "tcp://192.0.2.1:9651"
wait_for 5 gauge_is 1 || fail "after 2 removals: gauge $(known_peers), table $(table_size)"
ok
stop_all

# --- 5. the reader of standard output goes away --------------------------------------------
# With -d the connect loop logs every 5 s, so a line is written after `head` has exited.
(ip netns exec "$A" "$daemon" -d --no-tun --disable-peer-discovery --key-file "$work/key.bin" \
    --peers "tcp://[2001:db8::1]:9651" 2>"$work/pipe.err" | head -n 1 >"$work/pipe.first") &
wait_for 30 rest_up || fail "piped daemon did not start"
wait_for 10 test -s "$work/pipe.first" || fail "head read nothing"
pid=$(ip netns pids "$A" | head -n 1)
[ -n "$pid" ] || fail "no daemon pid"
# Two ticks of the connect loop: at least one log line went into the closed pipe.
sleep 11
kill -0 "$pid" 2>/dev/null || fail "the daemon died when its output reader went away"
rest_up || fail "REST does not answer after the output reader went away"
ok
stop_all

# --- 6. listeners --------------------------------------------------------------------------
printf '%032d' 0 >"$work/net.key"
chmod 600 "$work/net.key"
private="--network-name ravel-net --network-key-file $work/net.key"
# Every listener on a port of its own choosing, so that only the row's port can be taken; the
# first word names the option.
zero_opts=("-t 0" "-q 0" "--api-addr 127.0.0.1:0" "--jsonrpc-addr 127.0.0.1:0"
    "--metrics-api-address 127.0.0.1:0")
zero="${zero_opts[*]}"
# The port-0 options without the one the given options set.
zero_but() {
    local o out=""
    for o in "${zero_opts[@]}"; do
        [[ " $1 " == *" ${o%% *} "* ]] || out+=" $o"
    done
    echo "$out"
}
# Holds PORT (tcp or udp) on ADDRESS in the namespace until killed.
hold_port() {
    in_ns "$py" -c '
import socket, sys, time
family = socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(family, kind)
s.bind((sys.argv[2], int(sys.argv[3])))
if kind == socket.SOCK_STREAM:
    s.listen()
print("held", flush=True)
time.sleep(120)
' "$@"
}

# name | protocol | held address | port | the options for it | the start-up line of it
rows=$(cat <<'ROWS'
TCP|tcp|::|9751|-t 9751|Listening for TCP peers address=[::]:
TLS|tcp|::|9752|PRIVATE -t 9752|Listening for TLS peers address=[::]:
QUIC|udp|::|9753|-q 9753|Listening for QUIC peers address=[::]:
REST|tcp|127.0.0.1|9754|--api-addr 127.0.0.1:9754|REST API listening address=127.0.0.1:
JSON-RPC|tcp|127.0.0.1|9755|--jsonrpc-addr 127.0.0.1:9755|JSON-RPC API listening address=127.0.0.1:
metrics|tcp|127.0.0.1|9756|--metrics-api-address 127.0.0.1:9756|Metrics listening address=127.0.0.1:
ROWS
)
want_error() {
    case $1 in
    TCP) echo "Error: TCP listener on [::]:$2: Address already in use" ;;
    TLS) echo "Error: TLS listener on [::]:$2: Address already in use" ;;
    QUIC) echo "Error: QUIC listener on [::]:$2: Address already in use" ;;
    REST) echo "Error: REST API on 127.0.0.1:$2: " ;;
    JSON-RPC) echo "Error: JSON-RPC API on 127.0.0.1:$2: " ;;
    metrics) echo "Error: metrics listener on 127.0.0.1:$2: " ;;
    esac
}
while IFS='|' read -r name proto held port opts line; do
    [ -n "$name" ] || continue
    opts=${opts/PRIVATE/$private}
    hold_port "$proto" "$held" "$port" >"$work/hold.out" 2>&1 &
    holder=$!
    wait_for 10 grep -q held "$work/hold.out" || fail "$name: could not hold port $port"
    status=0
    # shellcheck disable=SC2086
    timeout 30 ip netns exec "$A" "$daemon" --no-tun --disable-peer-discovery \
        --key-file "$work/key.bin" $(zero_but "$opts") $opts </dev/null >"$work/taken.out" \
        2>"$work/taken.err" ||
        status=$?
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    [ "$status" -eq 1 ] || fail "$name port taken: exit status $status, want 1"
    grep -qF "$(want_error "$name" "$port")" "$work/taken.err" ||
        fail "$name port taken: error is '$(cat "$work/taken.err")'"
    ! grep -qF "$line$port" "$work/taken.out" || fail "$name port taken: it says it listens"
    ok
done <<<"$rows"

# Port 0 everywhere: each start-up line names the bound port, where the daemon listens.
for mode in public private; do
    extra=""
    [ "$mode" = public ] || extra=$private
    # shellcheck disable=SC2086
    (exec ip netns exec "$A" "$daemon" --no-tun --disable-peer-discovery \
        --key-file "$work/key.bin" $zero $extra >"$work/zero-$mode.log" 2>&1) &
    wait_for 30 grep -q "JSON-RPC API listening" "$work/zero-$mode.log" ||
        fail "$mode daemon on port 0 did not start"
    while IFS='|' read -r name proto _ _ opts line; do
        [ -n "$name" ] || continue
        # The TLS listener is the private network's; TCP and QUIC are the public node's.
        case "$mode/$name" in public/TLS | private/TCP | private/QUIC) continue ;; esac
        bound=$(grep -F "$line" "$work/zero-$mode.log" | sed 's/.*[]:]\([0-9]*\)$/\1/' | head -n 1)
        [ -n "$bound" ] && [ "$bound" != 0 ] ||
            fail "$mode $name on port 0: start-up line '$line' shows '$bound'"
        flag=-ltn
        [ "$proto" = tcp ] || flag=-lun
        in_ns ss -H $flag "sport = :$bound" | grep -q . ||
            fail "$mode $name: the log says port $bound, but nothing listens there"
        ok
    done <<<"$rows"
    stop_all
done

# A TUN name that another device holds: the error names the device and the likely reason.
ip -n "$A" link add "rvtaken$tag" type bridge 2>/dev/null ||
    ip -n "$A" link add "rvtaken$tag" type veth peer name "rvpeer$tag"
status=0
timeout 30 ip netns exec "$A" "$daemon" --disable-peer-discovery --key-file "$work/key.bin" $zero \
    --tun-name "rvtaken$tag" </dev/null >/dev/null 2>"$work/tun.err" || status=$?
[ "$status" -eq 1 ] || fail "taken TUN name: status $status"
grep -qF "Error: TUN device \"rvtaken$tag\": Invalid argument (the name is taken by another network device or process)" \
    "$work/tun.err" || fail "taken TUN name: $(cat "$work/tun.err")"
ok

# A firewall mark needs CAP_NET_ADMIN: a daemon without it does not start, and says why.
# The scratch directory is private to root; the unprivileged daemon needs a way into its own.
chmod 0711 "$work"
mkdir -m 0777 "$work/nobody"
status=0
timeout 30 ip netns exec "$A" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$daemon" --no-tun --disable-peer-discovery --key-file "$work/nobody/key.bin" $zero \
    --firewall-mark 7 </dev/null >/dev/null 2>"$work/mark.err" || status=$?
[ "$status" -eq 1 ] || fail "firewall mark without the right: status $status"
grep -qF "Error: TCP listener on [::]:0: Operation not permitted" "$work/mark.err" ||
    fail "firewall mark without the right: $(cat "$work/mark.err")"
ok

# Descriptors 0-2 closed at start, as some supervisors leave them: the daemon opens the null
# device there, so that its log lines cannot land in a socket or eventfd that took their place.
# shellcheck disable=SC2086
(exec ip netns exec "$A" "$daemon" --no-tun --disable-peer-discovery --key-file "$work/key.bin" \
    --log-format logfmt <&- >&- 2>&-) &
wait_for 30 rest_up || fail "daemon started with 0-2 closed does not serve REST"
pid=$(ip netns pids "$A" | head -n 1)
for fd in 0 1 2; do
    [ "$(readlink "/proc/$pid/fd/$fd")" = /dev/null ] ||
        fail "descriptor $fd of a daemon started with it closed: $(readlink "/proc/$pid/fd/$fd")"
    ok
done
stop_all

# --- 7. the systemd unit --------------------------------------------------------------------
unit="$(dirname "$0")/../../scripts/ravelnet.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
grep -q '^StateDirectory=ravelnet$' "$unit" || fail "the unit has no state folder"
mkdir -p "$work/state" "$work/etc"
echo 'peers = []' >"$work/etc/ravelnet.toml"
command=${exec_start//\/usr\/local\/bin\/ravelnet-private/$daemon}
command=${command//\/var\/lib\/ravelnet/$work/state}
command=${command//\/etc\/ravelnet/$work/etc}
# shellcheck disable=SC2086
(cd "$work/etc" && exec ip netns exec "$A" $command >"$work/unit.log" 2>&1) &
wait_for 30 rest_up || fail "the unit's command did not start the daemon"
[ "$(stat -c %a "$work/state/priv_key.bin")" = 600 ] || fail "no 0600 key in the state folder"
[ ! -e "$work/etc/priv_key.bin" ] || fail "the unit's daemon wrote a key into its working folder"
ok
stop_all
if command -v systemd-analyze >/dev/null; then
    sed "s|/usr/local/bin/ravelnet-private|$daemon|" "$unit" >"$work/ravelnet.service"
    systemd-analyze verify "$work/ravelnet.service" >"$work/verify.err" 2>&1 ||
        fail "systemd-analyze: $(cat "$work/verify.err")"
    ok
fi

echo "netns-daemon-entry: $checks checks passed"
