#!/usr/bin/env bash
# overlay-throughput.sh — throughput / latency / CPU / memory benchmark of the
# ravelnet-private data path beside the raw veth underlay and other userspace
# overlay networks, run entirely inside network namespaces that this script
# creates (no traffic leaves the machine). Run by hand, not by CI.
#
# Topology (namespaces joined by veth pairs, MTU 1500, ULA underlay):
#
#     a ──link1── b ──link2── c
#     fd00:bec:1::1  fd00:bec:1::2 / fd00:bec:2::2  fd00:bec:2::3
#
#   direct : a <-> b            (iperf3 / ping from a to b)
#   chain  : a <-> b <-> c      (a and c peer only with b; traffic a -> c must
#                                be forwarded by b's daemon)
#
# For every system and topology it measures, from a:
#   * iperf3 TCP, 1 stream and 4 streams, DURATION seconds each (receiver rate)
#   * ping RTT min/avg over PINGS pings at 0.05 s interval (idle, before iperf3)
#   * CPU seconds (utime+stime from /proc/PID/stat) of all the system's daemons
#     during each iperf3 run, and machine-wide busy CPU seconds (/proc/stat)
#   * memory of the largest daemon: VmRSS when idle (after the pings, before
#     iperf3), VmRSS right after the iperf3 runs, and VmHWM (peak resident)
#   * the MTU of the overlay interface and the TCP MSS iperf3 negotiated
#
# Systems: veth (raw underlay, the physical ceiling), yggdrasil, tinc, nebula,
# wireguard (wireguard-go), ravelnet (our daemon; skipped until it is built).
#
# Usage:   sudo bench/overlay-throughput.sh   (all systems, both topologies)
# Options (environment variables):
#   SYSTEMS="veth yggdrasil tinc nebula wireguard ravelnet"
#   TOPOLOGIES="direct chain"
#   DURATION=10      seconds per iperf3 run
#   PINGS=50         pings per RTT measurement
#   CSV=overlay-throughput.csv   where the results are written
#   RAVELNET_BIN=path/to/ravelnet-private   (else build-rel/, PATH, build/;
#                measure a Release build without sanitizers)
#   KEEP_WORK=1      keep the temporary work dir (configs, daemon logs)
#
# Needs root, iproute2, iperf3, jq, ping; each overlay is skipped when its
# binaries are missing. Debian 12: apt-get install -y --no-install-recommends
#   iperf3 jq iputils-ping yggdrasil tinc nebula wireguard-go wireguard-tools
#
# Every wait is bounded; all namespaces and processes started here are removed
# (processes by PID) on exit, including on failure or Ctrl-C. With the defaults
# a full run takes about 4.5 minutes on a 15-core VM.

set -u -o pipefail

# ---------------------------------------------------------------- settings --
SYSTEMS=${SYSTEMS:-"veth yggdrasil tinc nebula wireguard ravelnet"}
TOPOLOGIES=${TOPOLOGIES:-"direct chain"}
DURATION=${DURATION:-10}
PINGS=${PINGS:-50}
CSV=${CSV:-overlay-throughput.csv}
KEEP_WORK=${KEEP_WORK:-0}
UP_TIMEOUT=${UP_TIMEOUT:-40}      # seconds to wait for an overlay to answer ping
SETTLE=${SETTLE:-1}               # seconds to let routes settle after first ping
SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)

NS_PREFIX="ob$$"                  # namespace names: ob<pid>a, ob<pid>b, ob<pid>c
# Two namespaces (a, b); a third (c) only when the chain topology is asked for.
if [[ " $TOPOLOGIES " == *" chain "* ]]; then NODES="a b c"; else NODES="a b"; fi
declare -A UNDER=(                # underlay address each node is reached at
  [a]=fd00:bec:1::1 [b1]=fd00:bec:1::2 [b2]=fd00:bec:2::2 [c]=fd00:bec:2::3 )
declare -A IDX=([a]=1 [b]=2 [c]=3)
CLK_TCK=$(getconf CLK_TCK)

WORK=$(mktemp -d -t overlay-throughput.XXXXXX)
mkdir -p "$WORK/logs"
ALL_PIDS=()         # every background process we started (daemons, iperf3 -s)
DAEMON_PIDS=()      # daemons of the system currently under test (CPU accounting)
declare -A NODE_PID # node -> PID of that node's daemon (system under test)
CREATED_NS=()
RESULTS=()          # CSV rows

log()  { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
ns()   { echo "${NS_PREFIX}$1"; }
nsx()  { local n; n=$(ns "$1"); shift; ip netns exec "$n" "$@"; }

# ----------------------------------------------------------------- cleanup --
# Stop PIDs: TERM, then up to 5 s grace, then KILL. Only PIDs we started.
stop_pids() {
  local p i
  for p in "$@"; do kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do
    for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  ((${#ALL_PIDS[@]})) && stop_pids "${ALL_PIDS[@]}"
  local n
  for n in "${CREATED_NS[@]}"; do ip netns del "$n" 2>/dev/null; done
  if [[ $KEEP_WORK == 1 ]]; then log "work dir kept: $WORK"; else rm -rf "$WORK"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Start a command in a node's namespace in the background; logs to
# $WORK/logs/<name>.log. The PID is that of the command itself (ip netns exec
# execs it), stored in LAST_PID and in DAEMON_PIDS / ALL_PIDS.
spawn() {
  local node=$1 name=$2; shift 2
  mkdir -p "$WORK/logs"
  ip netns exec "$(ns "$node")" "$@" >"$WORK/logs/$name.log" 2>&1 &
  LAST_PID=$!
  ALL_PIDS+=("$LAST_PID")
  DAEMON_PIDS+=("$LAST_PID")
  NODE_PID[$node]=$LAST_PID
}
# Drop finished PIDs from ALL_PIDS so that cleanup never signals a reused PID.
forget_pids() {
  local keep=() p q drop
  for p in "${ALL_PIDS[@]}"; do
    drop=0; for q in "$@"; do [[ $p == "$q" ]] && drop=1; done
    ((drop)) || keep+=("$p")
  done
  ALL_PIDS=("${keep[@]}")
}
stop_daemons() {
  ((${#DAEMON_PIDS[@]})) && stop_pids "${DAEMON_PIDS[@]}" && forget_pids "${DAEMON_PIDS[@]}"
  DAEMON_PIDS=(); NODE_PID=()
}
# Fail the current system if any of its daemons died.
daemons_alive() {
  local p; for p in "${DAEMON_PIDS[@]}"; do kill -0 "$p" 2>/dev/null || return 1; done
}

# ------------------------------------------------------------- namespaces --
make_topology() {
  local n
  for n in $NODES; do
    ip netns add "$(ns "$n")" || return 1
    CREATED_NS+=("$(ns "$n")")
    nsx "$n" ip link set lo up
    # No DAD delay on new addresses, no router advertisements needed.
    nsx "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  done
  # b forwards kernel IPv6 for the veth chain baseline and for wireguard's
  # hub; a and c get no underlay route to each other except during the veth
  # chain run, so overlays must forward through b's daemon.
  nsx b sysctl -qw net.ipv6.conf.all.forwarding=1
  local links="a:veth-ab b:veth-ba" d
  ip -n "$(ns a)" link add veth-ab type veth peer name veth-ba netns "$(ns b)" || return 1
  ip -n "$(ns a)" addr add "${UNDER[a]}/64" dev veth-ab nodad
  ip -n "$(ns b)" addr add "${UNDER[b1]}/64" dev veth-ba nodad
  if [[ $NODES == *c* ]]; then
    ip -n "$(ns b)" link add veth-bc type veth peer name veth-cb netns "$(ns c)" || return 1
    ip -n "$(ns b)" addr add "${UNDER[b2]}/64" dev veth-bc nodad
    ip -n "$(ns c)" addr add "${UNDER[c]}/64" dev veth-cb nodad
    links+=" b:veth-bc c:veth-cb"
  fi
  for d in $links; do ip -n "$(ns "${d%%:*}")" link set "${d#*:}" mtu 1500 up; done
  wait_ping a "${UNDER[b1]}" 10 || return 1
  [[ $NODES != *c* ]] || wait_ping c "${UNDER[b2]}" 10
}
underlay_chain_routes() {   # add|del: a <-> c underlay routes via b
  ip -n "$(ns a)" -6 route "$1" fd00:bec:2::/64 via "${UNDER[b1]}"
  ip -n "$(ns c)" -6 route "$1" fd00:bec:1::/64 via "${UNDER[b2]}"
}

# --------------------------------------------------------------- helpers --
ping_cmd() { if [[ $1 == *:* ]]; then echo "ping -6"; else echo "ping -4"; fi; }
# wait_ping NODE ADDR TIMEOUT_S: true once ADDR answers a ping from NODE.
wait_ping() {
  local node=$1 addr=$2 deadline=$((SECONDS + $3)) p
  p=$(ping_cmd "$addr")
  while ((SECONDS < deadline)); do
    # shellcheck disable=SC2086
    nsx "$node" $p -c 1 -W 1 "$addr" >/dev/null 2>&1 && return 0
    daemons_alive || return 1
    sleep 0.2
  done
  return 1
}
# wait_for TIMEOUT_S CMD...: retry CMD until it succeeds (bounded).
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  while ((SECONDS < deadline)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
# Sum of utime+stime (seconds) over the given PIDs (whole thread groups).
cpu_of() {
  local p t=0 v
  for p in "$@"; do
    v=$(awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' \
        "/proc/$p/stat" 2>/dev/null) || v=0
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
# Machine-wide busy jiffies (all CPUs, everything but idle and iowait).
sys_busy() { awk '/^cpu /{ print $2+$3+$4+$7+$8+$9 }' /proc/stat; }
ticks_to_s() { awk -v t="$1" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", t / hz }'; }
# max_status_kib FIELD PID...: the largest FIELD (VmRSS, VmHWM) of /proc/PID/status.
max_status_kib() {
  local f=$1 p m=0 v; shift
  for p in "$@"; do
    v=$(awk -v f="$f:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null); v=${v:-0}
    ((v > m)) && m=$v
  done
  echo "$m"
}
max_rss_kib() { max_status_kib VmRSS "$@"; }
iface_mtu() { ip -n "$(ns "$1")" -o link show dev "$2" 2>/dev/null | sed -n 's/.* mtu \([0-9]*\) .*/\1/p'; }
# First global address on an interface (for daemons that pick their own).
iface_addr6() {
  ip -n "$(ns "$1")" -6 -o addr show dev "$2" scope global 2>/dev/null |
    awk '{ sub(/\/.*/, "", $4); print $4; exit }'
}

# ----------------------------------------------------------- measurement --
# measure SYSTEM TOPOLOGY SERVER_NODE ADDR IFACE: runs ping + 2×iperf3 from a.
measure() {
  local sys=$1 topo=$2 srv=$3 addr=$4 ifc=$5
  local mtu rtt rmin="" ravg="" j1="$WORK/iperf-$sys-$topo-1.json" j4="$WORK/iperf-$sys-$topo-4.json"
  local c0 c1 s0 s1 cpu1 cpu4 sys1 sys4 spid p p_cl n pernode=""
  local -A n0=()
  mtu=$(iface_mtu a "$ifc")
  # shellcheck disable=SC2046
  rtt=$(nsx a $(ping_cmd "$addr") -q -c "$PINGS" -i 0.05 -W 1 "$addr" 2>/dev/null |
        sed -n 's|.*= \([0-9.]*\)/\([0-9.]*\)/.*|\1 \2|p')
  read -r rmin ravg <<<"$rtt"
  local rss_idle=""
  ((${#DAEMON_PIDS[@]})) && rss_idle=$(max_rss_kib "${DAEMON_PIDS[@]}")
  # Not via nsx: a backgrounded shell function would leave $! pointing at a
  # subshell rather than at iperf3 itself.
  ip netns exec "$(ns "$srv")" iperf3 -s >"$WORK/logs/iperf3-s-$sys-$topo.log" 2>&1 &
  spid=$!; ALL_PIDS+=("$spid")
  wait_for 5 nsx "$srv" sh -c 'ss -Hltn "sport = :5201" | grep -q .'
  for p in 1 4; do
    for n in "${!NODE_PID[@]}"; do n0[$n]=$(cpu_of "${NODE_PID[$n]}"); done
    c0=$(cpu_of "${DAEMON_PIDS[@]}"); s0=$(sys_busy)
    # In the background + wait, so that a signal interrupts the run at once.
    timeout $((DURATION + 20)) ip netns exec "$(ns a)" \
      iperf3 -c "$addr" -t "$DURATION" -P "$p" -J --connect-timeout 5000 \
      >"$WORK/iperf-$sys-$topo-$p.json" 2>&1 &
    p_cl=$!; ALL_PIDS+=("$p_cl"); wait "$p_cl"; forget_pids "$p_cl"
    c1=$(cpu_of "${DAEMON_PIDS[@]}"); s1=$(sys_busy)
    if [[ $p == 1 ]]; then
      cpu1=$((c1 - c0)); sys1=$((s1 - s0))
      # Per-node split of the 1-stream run, e.g. "a:4.10 b:5.02" (forwarding cost of b).
      for n in $(printf '%s\n' "${!NODE_PID[@]}" | sort); do
        pernode+="${pernode:+ }$n:$(ticks_to_s $(($(cpu_of "${NODE_PID[$n]}") - n0[$n])))"
      done
    else
      cpu4=$((c1 - c0)); sys4=$((s1 - s0))
    fi
  done
  local rss hwm; rss=$(max_rss_kib "${DAEMON_PIDS[@]}"); hwm=$(max_status_kib VmHWM "${DAEMON_PIDS[@]}")
  stop_pids "$spid"; forget_pids "$spid"
  local q='if .error then "fail" else (.end.sum_received.bits_per_second / 1e6 * 10 | round / 10) end'
  local m1 m4 r1 r4 mss
  m1=$(jq -r "$q" "$j1" 2>/dev/null || echo fail)
  m4=$(jq -r "$q" "$j4" 2>/dev/null || echo fail)
  r1=$(jq -r '.end.sum_sent.retransmits // ""' "$j1" 2>/dev/null)
  r4=$(jq -r '.end.sum_sent.retransmits // ""' "$j4" 2>/dev/null)
  mss=$(jq -r '.start.tcp_mss_default // ""' "$j1" 2>/dev/null)
  local dcpu1="" dcpu4="" eff=""
  if ((${#DAEMON_PIDS[@]})); then
    dcpu1=$(ticks_to_s "$cpu1"); dcpu4=$(ticks_to_s "$cpu4")
    # Megabits carried per daemon CPU-second (1-stream run).
    [[ $m1 != fail ]] && ((cpu1 > 0)) &&
      eff=$(awk -v m="$m1" -v d="$DURATION" -v c="$dcpu1" 'BEGIN { printf "%.0f", m * d / c }')
  else
    rss=""; hwm=""
  fi
  local status=ok; [[ $m1 == fail || $m4 == fail || -z $ravg ]] && status=partial
  RESULTS+=("$sys,$topo,$status,$mtu,$mss,$m1,$m4,$r1,$r4,$rmin,$ravg,$dcpu1,$dcpu4,$eff,$(ticks_to_s "$sys1"),$(ticks_to_s "$sys4"),$rss,$pernode,$rss_idle,$hwm,$(uptime_load)")
  log "$sys/$topo: mtu=$mtu mss=$mss 1x=${m1}Mbit/s 4x=${m4}Mbit/s rtt=${rmin}/${ravg}ms daemon-cpu=${dcpu1}s/${dcpu4}s ($pernode) rss idle/after/peak=${rss_idle}/${rss}/${hwm}KiB load=$(uptime_load)"
}
record_skip() { RESULTS+=("$1,$2,$3,,,,,,,,,,,,,,,,,,"); log "$1/$2: $3"; }
# The 1-minute load average: other work on the machine skews every figure.
uptime_load() { awk '{ print $1 }' /proc/loadavg; }

# nodes_of TOPOLOGY -> the nodes that run a daemon; server_of -> iperf3 target
nodes_of()  { [[ $1 == chain ]] && echo "b a c" || echo "b a"; }
server_of() { [[ $1 == chain ]] && echo c || echo b; }
# peer_addr NODE: underlay address of b as seen from NODE (a and c dial b)
peer_addr() { [[ $1 == c ]] && echo "${UNDER[b2]}" || echo "${UNDER[b1]}"; }

# ================================================================ systems ==
# Each system provides:
#   have_<sys>            true when its binaries are installed
#   start_<sys> NODE TOPO start the daemon(s) for NODE via spawn
#   addr_<sys> NODE       print NODE's overlay address (after start)
#   ifname_<sys> NODE     the overlay interface in NODE's namespace
# The generic runner starts b first, then a (and c), waits until a can ping
# the server's overlay address, then measures.

# ---- veth: the raw underlay, no daemon ---------------------------------------
run_veth() {
  local topo=$1
  if [[ $topo == chain ]]; then
    underlay_chain_routes add
    wait_ping a "${UNDER[c]}" 10 || { record_skip veth chain "failed: no route"; underlay_chain_routes del; return; }
    measure veth chain c "${UNDER[c]}" veth-ab
    underlay_chain_routes del
  else
    measure veth direct b "${UNDER[b1]}" veth-ab
  fi
}

# ---- yggdrasil (Debian 0.4.x): TCP peering, TUN, own 200::/7 address --------
YGG_PORT=7771
have_yggdrasil() { command -v yggdrasil >/dev/null && command -v jq >/dev/null; }
ifname_yggdrasil() { echo "ygg$1"; }
start_yggdrasil() {
  local node=$1 topo=$2 d="$WORK/yggdrasil/$1" peers listen
  mkdir -p "$d"
  if [[ $node == b ]]; then
    peers='[]'
    listen="[\"tcp://[${UNDER[b1]}]:$YGG_PORT\"$([[ $topo == chain ]] && echo ",\"tcp://[${UNDER[b2]}]:$YGG_PORT\"")]"
  else
    peers="[\"tcp://[$(peer_addr "$node")]:$YGG_PORT\"]"
    listen='[]'
  fi
  # Fresh keys; only the explicit peer; no multicast discovery; no admin socket.
  yggdrasil -genconf -json | jq --argjson p "$peers" --argjson l "$listen" --arg i "ygg$node" \
    '.Peers = $p | .Listen = $l | .AdminListen = "none" | .MulticastInterfaces = []
     | .InterfacePeers = {} | .IfName = $i' >"$d/conf.json" || return 1
  spawn "$node" "yggdrasil-$node" yggdrasil -useconffile "$d/conf.json" -logto stdout
  wait_for 10 nsx "$node" ip link show dev "ygg$node"
}
addr_yggdrasil() { yggdrasil -useconffile "$WORK/yggdrasil/$1/conf.json" -address; }

# ---- tinc 1.0 (C): router mode, TCP meta + UDP data, AES-256-CBC/SHA-256 ----
# Overlay fd00:bec:10::N/64. In the chain, a and c set IndirectData so that
# their data goes over UDP through b instead of being tried directly.
have_tinc() { command -v tincd >/dev/null; }
ifname_tinc() { echo "tinc$1"; }
TINC_KEYS_DONE=""
tinc_keys() {   # one RSA key per node, generated once per run
  [[ -n $TINC_KEYS_DONE ]] && return 0
  local n
  for n in $NODES; do
    mkdir -p "$WORK/tinc-keys/$n/hosts"
    printf 'Name = %s\n' "$n" >"$WORK/tinc-keys/$n/tinc.conf"
    tincd -c "$WORK/tinc-keys/$n" -K 2048 </dev/null >/dev/null 2>&1 || return 1
  done
  TINC_KEYS_DONE=1
}
start_tinc() {
  local node=$1 topo=$2 d="$WORK/tinc/$2/$1" n
  tinc_keys || return 1
  rm -rf "$d"; mkdir -p "$d/hosts"
  cp "$WORK/tinc-keys/$node/rsa_key.priv" "$d/"
  {
    echo "Name = $node"; echo "Mode = router"; echo "DeviceType = tun"
    echo "Device = /dev/net/tun"; echo "Interface = tinc$node"; echo "AddressFamily = ipv6"
    echo "Cipher = aes-256-cbc"; echo "Digest = sha256"
    [[ $node != b ]] && echo "ConnectTo = b"
    [[ $node != b && $topo == chain ]] && echo "IndirectData = yes"
  } >"$d/tinc.conf"
  for n in $NODES; do
    {
      [[ $n == b ]] && echo "Address = $(peer_addr "$node")"
      echo "Port = 655"
      echo "Subnet = fd00:bec:10::${IDX[$n]}/128"
      grep -v '^Name' "$WORK/tinc-keys/$n/hosts/$n"
    } >"$d/hosts/$n"
  done
  # shellcheck disable=SC2016  # $INTERFACE is expanded by tinc-up, not here
  printf '#!/bin/sh\nip link set "$INTERFACE" up\nip -6 addr add fd00:bec:10::%s/64 dev "$INTERFACE" nodad\n' \
    "${IDX[$node]}" >"$d/tinc-up"
  chmod +x "$d/tinc-up"
  spawn "$node" "tinc-$topo-$node" tincd -c "$d" -D -d1 --pidfile="$d/tinc.pid"
  wait_for 10 nsx "$node" ip link show dev "tinc$node"
}
addr_tinc() { echo "fd00:bec:10::${IDX[$1]}"; }
# tinc 1.0 first carries data over its TCP meta connection and moves to UDP
# only once path-MTU discovery towards each neighbour is done (about 7 s here).
# Wait for that steady state: SIGUSR2 makes tincd dump its node list to the
# log; ready when in every daemon's last dump each neighbour it holds a key
# for shows "(min N max N)" with N > 0.
ready_tinc() {
  local topo=$1 deadline=$((SECONDS + 30)) n ok
  while ((SECONDS < deadline)); do
    for n in $(nodes_of "$topo"); do kill -USR2 "${NODE_PID[$n]}" 2>/dev/null || return 1; done
    sleep 1
    ok=1
    for n in $(nodes_of "$topo"); do tinc_pmtu_fixed "$WORK/logs/tinc-$topo-$n.log" "$n" || ok=0; done
    ((ok)) && return 0
  done
  return 1
}
tinc_pmtu_fixed() {   # LOG SELF
  awk -v me="$2" '
    /^Nodes:/          { inblk = 1; bad = 0; seen = 0; next }
    /^End of nodes\./  { inblk = 0; lbad = bad; lseen = seen; next }
    inblk && $1 != me && / cipher [1-9]/ {
      seen++
      if (match($0, /\(min [0-9]+ max [0-9]+\)/)) {
        split(substr($0, RSTART + 1, RLENGTH - 2), f, " ")
        if (f[2] == 0 || f[2] != f[4]) bad = 1
      } else bad = 1
    }
    END { exit !(lseen > 0 && !lbad) }' "$1"
}

# ---- nebula 1.6 (Go): UDP, Noise + AES-256-GCM, IPv4-only overlay -----------
# Overlay 198.18.0.N/24 (RFC 2544 benchmarking range, inside our namespaces
# only). b is lighthouse and relay; a and c reach each other via b's relay.
NEB_PORT=4242
have_nebula() { command -v nebula >/dev/null && command -v nebula-cert >/dev/null; }
ifname_nebula() { echo "neb$1"; }
NEB_CA_DONE=""
start_nebula() {
  local node=$1 topo=$2 d="$WORK/nebula" lh relay_cfg shm
  mkdir -p "$d"
  if [[ -z $NEB_CA_DONE ]]; then
    nebula-cert ca -name bench -out-crt "$d/ca.crt" -out-key "$d/ca.key" >/dev/null || return 1
    local n
    for n in $NODES; do
      nebula-cert sign -ca-crt "$d/ca.crt" -ca-key "$d/ca.key" -name "$n" -ip "198.18.0.${IDX[$n]}/24" \
        -out-crt "$d/$n.crt" -out-key "$d/$n.key" >/dev/null || return 1
    done
    NEB_CA_DONE=1
  fi
  shm="\"198.18.0.2\": [\"[$(peer_addr "$node")]:$NEB_PORT\"]"
  if [[ $node == b ]]; then
    shm="{}"
    lh="am_lighthouse: true
  hosts: []"
    relay_cfg="am_relay: true
  use_relays: true"
  else
    lh="am_lighthouse: false
  hosts: [\"198.18.0.2\"]"
    relay_cfg="am_relay: false
  use_relays: true
  relays: [\"198.18.0.2\"]"
  fi
  cat >"$d/$node-$topo.yml" <<EOF
pki:
  ca: $d/ca.crt
  cert: $d/$node.crt
  key: $d/$node.key
static_host_map:
  $shm
lighthouse:
  $lh
  interval: 60
listen:
  host: "[::]"
  port: $NEB_PORT
punchy:
  punch: false
relay:
  $relay_cfg
tun:
  disabled: false
  dev: neb$node
logging:
  level: info
firewall:
  outbound:
    - {port: any, proto: any, host: any}
  inbound:
    - {port: any, proto: any, host: any}
EOF
  spawn "$node" "nebula-$topo-$node" nebula -config "$d/$node-$topo.yml"
  wait_for 10 nsx "$node" ip link show dev "neb$node"
}
addr_nebula() { echo "198.18.0.${IDX[$1]}"; }

# ---- wireguard-go (Go): kernel WireGuard is not available here --------------
# Overlay fd00:bec:20::N/64. a and c have one peer (b) for the whole /64; b
# has a /128 per peer and forwards between them with kernel IPv6 forwarding.
WG_PORT=51820
have_wireguard() { command -v wireguard-go >/dev/null && command -v wg >/dev/null; }
ifname_wireguard() { echo "wg$1"; }
WG_KEYS_DONE=""
start_wireguard() {
  local node=$1 topo=$2 d="$WORK/wg" n
  mkdir -p "$d"
  if [[ -z $WG_KEYS_DONE ]]; then
    for n in $NODES; do
      (umask 077; wg genkey >"$d/$n.key") && wg pubkey <"$d/$n.key" >"$d/$n.pub" || return 1
    done
    WG_KEYS_DONE=1
  fi
  # Interface names differ per node: the UAPI socket path is not per-namespace.
  spawn "$node" "wireguard-$topo-$node" env LOG_LEVEL=error wireguard-go -f "wg$node"
  wait_for 10 nsx "$node" ip link show dev "wg$node" || return 1
  wait_for 5 nsx "$node" wg show "wg$node" || return 1
  if [[ $node == b ]]; then
    nsx b wg set wgb private-key "$d/b.key" listen-port $WG_PORT \
      peer "$(cat "$d/a.pub")" allowed-ips fd00:bec:20::1/128 || return 1
    [[ $topo == chain ]] && { nsx b wg set wgb peer "$(cat "$d/c.pub")" allowed-ips fd00:bec:20::3/128 || return 1; }
  else
    nsx "$node" wg set "wg$node" private-key "$d/$node.key" listen-port $WG_PORT \
      peer "$(cat "$d/b.pub")" endpoint "[$(peer_addr "$node")]:$WG_PORT" \
      allowed-ips fd00:bec:20::/64 persistent-keepalive 25 || return 1
  fi
  nsx "$node" ip -6 addr add "fd00:bec:20::${IDX[$node]}/64" dev "wg$node" nodad
  nsx "$node" ip link set "wg$node" up
}
addr_wireguard() { echo "fd00:bec:20::${IDX[$1]}"; }

# ---- ravelnet (ours) ---------------------------------------------------------
#   ravelnet-private --key-file KEYFILE --tcp-listen-port 9651 --disable-quic \
#       --disable-peer-discovery --api-addr 127.0.0.1:8989 --tun-name rvlN \
#       [--peers tcp://[UNDERLAY-OF-b]:9651]
# (the options of `ravelnet-private --help`). a and c dial b over TCP; b only
# listens. Each namespace has its own loopback, so the REST (8989) and
# JSON-RPC (8990, default) ports are the same in all of them. The key file is
# generated on first start. The overlay address is the one global address of
# the TUN interface (node address/7); if it has none, the REST API's node
# information (GET /api/v1/admin) is logged for diagnosis.
RVL_PORT=9651
RVL_API=127.0.0.1:8989
ravelnet_bin() {
  local c
  for c in "${RAVELNET_BIN:-}" "$SCRIPT_DIR/../build-rel/src/ravelnet-private" \
           "$(command -v ravelnet-private 2>/dev/null)" \
           "$SCRIPT_DIR/../build/ravelnet-private" "$SCRIPT_DIR/../build/src/ravelnet-private"; do
    [[ -n $c && -x $c ]] && { echo "$c"; return 0; }
  done
  return 1
}
have_ravelnet() { ravelnet_bin >/dev/null; }
ifname_ravelnet() { echo "rvl$1"; }
start_ravelnet() {
  local node=$1 topo=$2 d="$WORK/ravelnet/$2/$1" bin
  if ! bin=$(ravelnet_bin); then
    log "ravelnet: not built yet (no ravelnet-private binary; set RAVELNET_BIN)"
    return 1
  fi
  mkdir -p "$d"
  local args=(--key-file "$d/priv_key.bin" --tcp-listen-port "$RVL_PORT" --disable-quic
              --disable-peer-discovery --api-addr "$RVL_API" --tun-name "rvl$node")
  [[ $node != b ]] && args+=(--peers "tcp://[$(peer_addr "$node")]:$RVL_PORT")
  spawn "$node" "ravelnet-$topo-$node" "$bin" "${args[@]}"
  wait_for 15 nsx "$node" ip link show dev "rvl$node"
}
addr_ravelnet() {
  local a; a=$(iface_addr6 "$1" "rvl$1")
  if [[ -z $a ]] && command -v curl >/dev/null; then
    log "ravelnet: no address on rvl$1; API says: $(nsx "$1" curl -s -m 3 "http://$RVL_API/api/v1/admin")"
  fi
  echo "$a"
}
ravelnet_version() { local b; b=$(ravelnet_bin) && timeout 5 "$b" --version 2>/dev/null | head -1; }

# ------------------------------------------------------------ generic run --
run_overlay() {
  local sys=$1 topo=$2 n srv addr
  if ! "have_$sys"; then
    if [[ $sys == ravelnet ]]; then
      start_ravelnet a "$topo"            # only reports 'not built yet'
      record_skip "$sys" "$topo" "not built yet"
    else
      record_skip "$sys" "$topo" "skipped: not installed"
    fi
    return
  fi
  srv=$(server_of "$topo")
  for n in $(nodes_of "$topo"); do
    if ! "start_$sys" "$n" "$topo"; then
      record_skip "$sys" "$topo" "failed: start on $n"; dump_logs "$sys"; stop_daemons; return
    fi
  done
  addr=$("addr_$sys" "$srv")
  if [[ -z $addr ]] || ! wait_ping a "$addr" "$UP_TIMEOUT"; then
    record_skip "$sys" "$topo" "failed: $srv overlay address '${addr}' not reachable"
    dump_logs "$sys"; stop_daemons; return
  fi
  # Optional per-system readiness check (e.g. tinc's path-MTU discovery).
  if declare -F "ready_$sys" >/dev/null && ! "ready_$sys" "$topo"; then
    log "$sys/$topo: did not settle in time; measuring anyway"
  fi
  sleep "$SETTLE"
  measure "$sys" "$topo" "$srv" "$addr" "$("ifname_$sys" a)"
  daemons_alive || log "$sys/$topo: a daemon died during the run"
  stop_daemons
}
dump_logs() {
  local f
  for f in "$WORK"/logs/"$1"*.log; do
    [[ -f $f ]] && { log "--- tail of $(basename "$f")"; tail -n 5 "$f" >&2; }
  done
}

versions() {
  echo "kernel $(uname -r); nproc $(nproc); iperf3 $(iperf3 --version 2>/dev/null | awk 'NR==1{print $2}')"
  have_yggdrasil && echo "yggdrasil $(dpkg-query -W -f='${Version}' yggdrasil 2>/dev/null)"
  have_tinc && echo "tinc $(tincd --version | awk 'NR==1{print $3}')"
  have_nebula && echo "nebula $(nebula -version | awk '{print $2}')"
  have_wireguard && echo "wireguard-go $(wireguard-go --version | awk 'NR==1{print $2}')"
  have_ravelnet && echo "ravelnet $(ravelnet_version)"
  true
}

kib_to_mib() { [[ -n $1 ]] && awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' || echo -; }
print_table() {
  {
    echo "system|topology|MTU|MSS|Mbit/s 1|Mbit/s 4|RTT min ms|RTT avg ms|daemon CPU-s 1|daemon CPU-s 4|Mbit per CPU-s|machine CPU-s 1|RSS idle MiB|RSS peak MiB|load|status"
    local r
    for r in "${RESULTS[@]}"; do
      IFS=, read -r s t st mtu mss m1 m4 _ _ rmin ravg c1 c4 eff y1 _ _ _ ri hw ld <<<"$r"
      echo "$s|$t|${mtu:--}|${mss:--}|${m1:--}|${m4:--}|${rmin:--}|${ravg:--}|${c1:--}|${c4:--}|${eff:--}|${y1:--}|$(kib_to_mib "$ri")|$(kib_to_mib "$hw")|${ld:--}|$st"
    done
  } | column -t -s '|'
}

# ------------------------------------------------------------------- main --
main() {
  if [[ ${1:-} == -h || ${1:-} == --help ]]; then sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'; exit 0; fi
  [[ $(id -u) == 0 ]] || { echo "run as root (network namespaces)" >&2; exit 1; }
  local t
  for t in ip iperf3 jq ping column; do
    command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
  done
  log "$(versions | paste -sd ';' -)"
  make_topology || { log "topology setup failed"; exit 1; }
  local sys topo
  for sys in $SYSTEMS; do
    for topo in $TOPOLOGIES; do
      log "== $sys / $topo"
      if [[ $sys == veth ]]; then run_veth "$topo"; else run_overlay "$sys" "$topo"; fi
    done
  done
  {
    echo "system,topology,status,mtu,mss,mbps_1,mbps_4,retrans_1,retrans_4,rtt_min_ms,rtt_avg_ms,daemon_cpu_s_1,daemon_cpu_s_4,mbit_per_daemon_cpu_s_1,machine_cpu_s_1,machine_cpu_s_4,daemon_rss_kib_max,daemon_cpu_s_1_per_node,daemon_rss_idle_kib_max,daemon_hwm_kib_max,load_1min"
    printf '%s\n' "${RESULTS[@]}"
  } >"$CSV"
  echo
  print_table
  echo
  echo "CSV: $CSV   (durations ${DURATION}s, ${PINGS} pings; CPU-s summed over all daemons of the system; machine CPU-s = all cores busy time incl. kernel and iperf3; RSS of the largest daemon: idle before iperf3, peak VmHWM; load = 1-minute load average after the run)"
}
main "$@"
