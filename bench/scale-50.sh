#!/usr/bin/env bash
# Scale benchmark, run by hand as root (not by CI): N real daemons (50 by default), each in its
# own network namespace, joined by one Linux bridge that lives in a namespace of its own, so the
# host's interfaces are untouched:
#
#   sc01 [fd00:5c::1] --veth--+
#   sc02 [fd00:5c::2] --veth--+-- scbr0 (in namespace scbr)
#   ...                       |
#   scNN [fd00:5c::NN] -veth--+
#
# Every daemon gets two static TCP peers picked by a seeded RNG (node i's first peer is one of
# the nodes before it, so the peer graph is connected; the second is any other node). Discovery
# and QUIC are off, so the links are exactly that graph.
#
# Reported: the time until every daemon is up and its links are alive; then, after each node has
# sent one ping to each of its SAMPLES sampled destinations (the packet that triggers the route
# requests), the time until every node has a selected route to all of them; route-table sizes
# (selected and fallback per node, min/median/max); resident memory and threads per daemon.
#
# Usage: bench/scale-50.sh BUILD_DIR   (a Release build: cmake -DCMAKE_BUILD_TYPE=Release)
# Environment:
#   N (50), SEED (1), SAMPLES (10)
#   CPUS_PER_DAEMON (1): each daemon is pinned with taskset to that many processors and runs
#     as many workers
#   CONVERGE_TIMEOUT (120 s) for the sampled routes, FULL_TIMEOUT (30 s) for full tables
#   PING_EARLY=1 pings as soon as the daemons are up, before their links are
#   PING_RETRY=S pings the destinations still without a route again every S seconds (0: the
#     one packet only)
#   SETTLE (5 s) before the tables are counted; HOLD (0 s) looks again that much later
#   KEEP_LOGS=1 keeps the work directory; DAEMON_ARGS adds options to every daemon
#   FAULTS=1 adds the fault phase (needs nft): kill -9 of KILL (10) seeded-random daemons, their
#     restart with the same key files and arguments, then all traffic of SILENT (5) other
#     daemons dropped with nftables in their namespaces for DROP (60 s), then lifted. Each
#     step is watched for WINDOW (60 s) with pings every 2 s between the sampled pairs whose
#     ends stay connected in the remaining peer graph; reported per step: the pairs that lost
#     pings, when they answered again (from the event), and those that never did. Then the
#     partition phase: the nodes split into two halves (by number) with nftables for each of
#     PARTS (60 120) seconds, pings every 0.2 s between the sampled pairs connected within a
#     side; reported per partition: when the cut links were declared dead, and when each pair
#     that lost pings answered again, from that declaration. Each partition is healed and
#     followed by QUIET (60 s). A path-stretch count comes before and after every step: each
#     sampled pair's selected path (both ways) walked over /admin/routes/selected, against the
#     fewest hops of the live peer graph (paths more than 2 hops longer, incomplete paths)
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
daemon="$build/src/ravelnet-private"
[ -x "$daemon" ] || { echo "no daemon at $daemon"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces, TUN)"; exit 1; }
tools="python3 curl ping taskset"
[ "${FAULTS:-0}" = 1 ] && tools="$tools nft"
for tool in $tools; do
    command -v $tool >/dev/null || { echo "$tool missing"; exit 1; }
done

N=${N:-50}
SEED=${SEED:-1}
SAMPLES=${SAMPLES:-10}
CPUS_PER_DAEMON=${CPUS_PER_DAEMON:-1}
CONVERGE_TIMEOUT=${CONVERGE_TIMEOUT:-120}
[ "$N" -ge 3 ] && [ "$N" -le 99 ] || { echo "N must be 3..99"; exit 1; }
[ "$SAMPLES" -lt "$N" ] || { echo "SAMPLES must be below N"; exit 1; }

BR=scbr
nodes=()
for i in $(seq 1 "$N"); do nodes+=("$(printf 'sc%02d' "$i")"); done
for ns in $BR "${nodes[@]}"; do
    if ip netns list | grep -qw "^$ns"; then
        echo "namespace $ns exists already (another run?); not touching it"
        exit 1
    fi
done

work=$(mktemp -d /tmp/ravelnet-scale.XXXXXX)
created=()
pids=()
cleanup() {
    set +e
    # Daemons the fault phase started again, and its pingers.
    [ -f "$work/pids.extra" ] && mapfile -t -O "${#pids[@]}" pids <"$work/pids.extra"
    if [ -f "$work/pingers" ]; then
        while read -r group; do kill -TERM -- "-$group" 2>/dev/null; done <"$work/pingers"
    fi
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for _ in $(seq 1 50); do
        alive=0
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for ns in "${created[@]}"; do ip netns del "$ns" 2>/dev/null; done
    if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$(now)"; }

echo "load before: $(uptime)"
echo "daemon: $daemon; N=$N SEED=$SEED SAMPLES=$SAMPLES CPUS_PER_DAEMON=$CPUS_PER_DAEMON"

# --- the network -----------------------------------------------------------------------------
t0=$(now)
ip netns add $BR
created+=($BR)
ip -n $BR link set lo up
ip -n $BR link add scbr0 type bridge forward_delay 0 stp_state 0 mcast_snooping 0
ip -n $BR link set scbr0 up
for i in $(seq 1 "$N"); do
    ns=${nodes[$((i - 1))]}
    ip netns add "$ns"
    created+=("$ns")
    ip -n "$ns" link set lo up
    ip link add "${ns}n" netns "$ns" type veth peer name "${ns}b" netns $BR
    ip -n $BR link set "${ns}b" master scbr0 up
    ip -n "$ns" addr add "fd00:5c::$i/64" dev "${ns}n" nodad
    ip -n "$ns" link set "${ns}n" up
done
echo "network of $N namespaces set up in $(since "$t0") s"

# --- the peer graph and the samples (seeded) -------------------------------------------------
python3 - "$N" "$SEED" "$SAMPLES" >"$work/plan" <<'EOF'
import random, sys
n, seed, samples = map(int, sys.argv[1:])
rng = random.Random(seed)
for i in range(1, n + 1):
    first = rng.randrange(1, i) if i > 1 else rng.randrange(2, n + 1)
    second = rng.choice([j for j in range(1, n + 1) if j not in (i, first)])
    picked = rng.sample([j for j in range(1, n + 1) if j != i], samples)
    print(i, first, second, ",".join(map(str, picked)))
EOF

# --- the daemons -----------------------------------------------------------------------------
cpus=$(nproc)
t0=$(now)
while read -r i first second _; do
    ns=${nodes[$((i - 1))]}
    dir="$work/$ns"
    mkdir -p "$dir"
    start=$(((i - 1) * CPUS_PER_DAEMON % cpus))
    set=$start
    for k in $(seq 1 $((CPUS_PER_DAEMON - 1))); do set="$set,$(((start + k) % cpus))"; done
    # The command line is kept, so that the fault phase can start the daemon again with the
    # same key file and arguments.
    cat >"$dir/run.sh" <<RUN
cd "$dir" && RUST_LOG=${RUST_LOG:-warn,ravelnet=info} exec ip netns exec "$ns" \\
    taskset -c "$set" "$daemon" --disable-quic --disable-peer-discovery --tun-name sc0 \\
    --peers "tcp://[fd00:5c::$first]:9651" "tcp://[fd00:5c::$second]:9651" \\
    ${DAEMON_ARGS:-} >>"$dir/log" 2>&1 </dev/null
RUN
    bash "$dir/run.sh" &
    pids+=($!)
    disown
done <"$work/plan"
printf '%s\n' "${pids[@]}" >"$work/pids"

# --- measuring (bounded everywhere) ----------------------------------------------------------
python3 - "$work" "$N" "$CONVERGE_TIMEOUT" "$t0" <<'EOF'
import ipaddress, json, os, re, statistics, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone

work, n, converge_timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
t_start = float(sys.argv[4])
names = [f"sc{i:02d}" for i in range(1, n + 1)]
pids = [int(p) for p in open(f"{work}/pids").read().split()]
plan = {}
for line in open(f"{work}/plan"):
    i, first, second, picked = line.split()
    plan[int(i)] = (int(first), int(second), [int(x) for x in picked.split(",")])


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def alive_check():
    for i, pid in enumerate(pids, 1):
        if not os.path.exists(f"/proc/{pid}"):
            tail = open(f"{work}/{names[i - 1]}/log").read()[-2000:]
            fail(f"daemon {names[i - 1]} (pid {pid}) is gone; its log ends:\n{tail}")


def rest(i, path):
    out = subprocess.run(["ip", "netns", "exec", names[i - 1], "curl", "-s", "--max-time", "3",
                          f"http://127.0.0.1:8989/api/v1{path}"], capture_output=True, text=True)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return None


def summary(values):
    values = sorted(values)
    return f"min {values[0]}, median {statistics.median(values):g}, max {values[-1]}"


# Every daemon up: its overlay address in the log.
address = {}
deadline = time.time() + 60
while len(address) < n:
    alive_check()
    for i in range(1, n + 1):
        if i not in address:
            log = open(f"{work}/{names[i - 1]}/log").read()
            m = re.search(r"Node overlay IP: ([0-9a-f:]+)", log)
            if m:
                address[i] = m.group(1)
    if time.time() > deadline:
        fail(f"daemons not up after 60 s: {sorted(set(range(1, n + 1)) - set(address))}")
    time.sleep(0.2)
print(f"all {n} daemons up after {time.time() - t_start:.2f} s")

# Every static link alive at both ends: node i's alive peers cover its own two and those who
# named it. With PING_EARLY=1 the pings go out at once instead, before the links are up.
expected = {i: set() for i in range(1, n + 1)}
for i, (first, second, _) in plan.items():
    for j in (first, second):
        expected[i].add(j)
        expected[j].add(i)
links = sum(len(v) for v in expected.values()) // 2
pending = set(range(1, n + 1))
deadline = time.time() + 60
while pending and os.environ.get("PING_EARLY", "0") != "1":
    alive_check()
    for i in sorted(pending):
        peers = rest(i, "/admin/peers") or []
        alive = sum(1 for p in peers if p.get("connectionState") == "alive")
        if alive >= len(expected[i]):
            pending.discard(i)
    if time.time() > deadline:
        fail(f"links not alive after 60 s at {sorted(pending)}")
    time.sleep(0.2)
if not pending:
    print(f"all {links} links alive after {time.time() - t_start:.2f} s")
samples = len(plan[1][2])

# One ping from every node to each of its samples, all at once; then wait for the routes.
def subnet64(addr):
    return ipaddress.ip_network(f"{addr}/64", strict=False)


def selected_subnets(i):
    routes = rest(i, "/admin/routes/selected") or []
    return {ipaddress.ip_network(r["subnet"], strict=False) for r in routes if "subnet" in r}


def poll(nodes):
    # The selected subnets of the nodes, asked in parallel so that a round stays short.
    with ThreadPoolExecutor(max_workers=16) as pool:
        return dict(zip(nodes, pool.map(selected_subnets, nodes)))


want = {i: {subnet64(address[j]) for j in plan[i][2]} for i in range(1, n + 1)}
owner = {subnet64(a): a for a in address.values()}
t_round = time.time()
before = poll(range(1, n + 1))
poll_round = time.time() - t_round
covered = sum(len(want[i] & before[i]) for i in before)
print(f"before the pings {covered} of {n * samples} sampled routes are selected already")
pings = []
ping_sent = {}
t_ping = time.time()
for i in range(1, n + 1):
    ping_sent[i] = time.time()
    script = " ".join(f"ping -6 -c 1 -W 10 {address[j]} >/dev/null 2>&1 && echo ok & "
                      for j in plan[i][2])
    pings.append(subprocess.Popen(["ip", "netns", "exec", names[i - 1], "sh", "-c",
                                   script + "wait"], stdout=subprocess.PIPE, text=True))
done_at = {}
deadline = t_ping + converge_timeout
retry = float(os.environ.get("PING_RETRY", "0"))
last_ping = dict(ping_sent)
retried = 0
latest = dict(before)
while len(done_at) < n:
    alive_check()
    pending = [i for i in range(1, n + 1) if i not in done_at]
    latest.update(poll(pending))
    for i in pending:
        if want[i] <= latest[i]:
            done_at[i] = time.time() - t_ping
        elif retry > 0 and time.time() - last_ping[i] >= retry:
            # PING_RETRY: one more packet to each destination still without a route.
            script = " ".join(f"ping -6 -c 1 -W 2 {owner[net]} >/dev/null 2>&1 & "
                              for net in want[i] - latest[i])
            subprocess.Popen(["ip", "netns", "exec", names[i - 1], "sh", "-c", script + "wait"])
            retried += len(want[i] - latest[i])
            last_ping[i] = time.time()
    if time.time() > deadline:
        missing = {names[i - 1]: len(want[i] - latest[i]) for i in pending if i not in done_at}
        fail(f"not every node has its {samples} routes after {converge_timeout:g} s; "
             f"missing routes per node: {missing}")
    time.sleep(0.05)
if retried:
    print(f"{retried} more pings were sent to destinations still without a route")
times = sorted(done_at.values())
print(f"every node has a selected route to its samples {times[-1]:.2f} s after the pings "
      f"(per node: min {times[0]:.2f}, median {statistics.median(times):.2f}, "
      f"max {times[-1]:.2f} s; one poll round of all nodes takes ~{poll_round:.2f} s)")
answered = sum(p.communicate(timeout=30)[0].count("ok") for p in pings)
print(f"first ping round: {answered} of {n * samples} answered")

# Finer than the polling: when each node logged the route to each sample as acquired, counted
# from the moment its pings were launched (0 for a route it had already).
acquired = re.compile(r"^(\S+?)Z? .*Acquired route (\S+) via")
latency = []
for i in range(1, n + 1):
    first_seen = {}
    for line in open(f"{work}/{names[i - 1]}/log"):
        m = acquired.match(line)
        if m:
            net = ipaddress.ip_network(m.group(2), strict=False)
            if net not in first_seen:
                stamp = datetime.fromisoformat(m.group(1)).replace(tzinfo=timezone.utc)
                first_seen[net] = stamp.timestamp()
    for net in want[i]:
        if net in first_seen:
            latency.append(max(0.0, first_seen[net] - ping_sent[i]))
if latency:
    latency.sort()
    print(f"from the logs, {len(latency)} sampled routes acquired after the ping: "
          f"min {latency[0]:.3f}, median {statistics.median(latency):.3f}, "
          f"max {latency[-1]:.3f} s")

# Every node with a route to every other one: routes are learnt on demand and flooded when
# selected, so this holds once every node was asked for by someone (or after the periodic
# announcement of the static routes). Waited for at most FULL_TIMEOUT seconds.
deadline = time.time() + float(os.environ.get("FULL_TIMEOUT", "30"))
while True:
    alive_check()
    tables = poll(range(1, n + 1))
    short = [names[i - 1] for i, have in tables.items() if len(have) < n - 1]
    if not short or time.time() > deadline:
        break
    time.sleep(0.2)
if short:
    print(f"{n - len(short)} of {n} nodes have a selected route to all {n - 1} others "
          f"{time.time() - t_start:.2f} s after the start")
else:
    print(f"every node has a selected route to all {n - 1} others "
          f"{time.time() - t_start:.2f} s after the start")

# A second round of pings shows the data path over those routes.
answered = 0
for i in range(1, n + 1):
    script = " ".join(f"ping -6 -c 1 -W 3 {address[j]} >/dev/null 2>&1 && echo ok & "
                      for j in plan[i][2])
    out = subprocess.run(["ip", "netns", "exec", names[i - 1], "sh", "-c", script + "wait"],
                         capture_output=True, text=True, timeout=30).stdout
    answered += out.count("ok")
print(f"second ping round: {answered} of {n * samples} answered")

# Route tables, memory and threads, once the tables have settled a little.
time.sleep(float(os.environ.get("SETTLE", "5")))
alive_check()
selected, fallback, queried, no_route = [], [], [], []
for i in range(1, n + 1):
    selected.append(len(rest(i, "/admin/routes/selected") or []))
    fallback.append(len(rest(i, "/admin/routes/fallback") or []))
    queried.append(len(rest(i, "/admin/routes/queried") or []))
    no_route.append(len(rest(i, "/admin/routes/no_route") or []))
print(f"selected routes per node: {summary(selected)}")
print(f"fallback routes per node: {summary(fallback)}")
print(f"queried entries per node: {summary(queried)}; no-route entries: {summary(no_route)}")


def memory():
    rss, anon, pss, threads = [], [], [], []
    for pid in pids:
        status = open(f"/proc/{pid}/status").read()
        rss.append(int(re.search(r"VmRSS:\s+(\d+)", status).group(1)))
        anon.append(int(re.search(r"RssAnon:\s+(\d+)", status).group(1)))
        threads.append(int(re.search(r"Threads:\s+(\d+)", status).group(1)))
        rollup = open(f"/proc/{pid}/smaps_rollup").read()
        pss.append(int(re.search(r"^Pss:\s+(\d+)", rollup, re.M).group(1)))
    # VmRSS counts the shared libraries' pages in every daemon; RssAnon is each daemon's own
    # memory, and the proportional set sizes add up to what all of them take together.
    print(f"resident memory per daemon (VmRSS, KiB): {summary(rss)}")
    print(f"anonymous resident memory per daemon (RssAnon, KiB): {summary(anon)}")
    print(f"all daemons together (sum of Pss): {sum(pss) / 1024:.1f} MiB")
    print(f"threads per daemon: {summary(threads)}")


memory()

# HOLD=seconds keeps the network running that long, then looks again: tables that stay full
# and memory that stays flat.
hold = float(os.environ.get("HOLD", "0"))
if hold > 0:
    time.sleep(hold)
    alive_check()
    tables = poll(range(1, n + 1))
    print(f"after {hold:g} s more: selected routes per node: "
          f"{summary([len(t) for t in tables.values()])}")
    memory()

# --- the fault phase (FAULTS=1) ----------------------------------------------------------------
if os.environ.get("FAULTS", "0") != "1":
    sys.exit(0)
import random
rng = random.Random(int(os.environ.get("SEED", "1")) * 7919)
kill_n = int(os.environ.get("KILL", "10"))
silent_n = int(os.environ.get("SILENT", "5"))
window = float(os.environ.get("WINDOW", "60"))
drop_for = float(os.environ.get("DROP", "60"))
edges = {(min(i, j), max(i, j)) for i, (first, second, _) in plan.items() for j in (first, second)}
pairs = sorted({(i, j) for i in plan for j in plan[i][2]})
current = {i: pids[i - 1] for i in range(1, n + 1)}
extra = open(f"{work}/pids.extra", "a")
pinger_groups = open(f"{work}/pingers", "a")


def connected(a, b, without):
    # Whether a and b are joined in the peer graph without the nodes in `without`.
    if a in without or b in without:
        return False
    seen, todo = {a}, [a]
    while todo:
        v = todo.pop()
        for x, y in edges:
            for u, w in ((x, y), (y, x)):
                if u == v and w not in without and w not in seen:
                    seen.add(w)
                    todo.append(w)
    return b in seen


def cpu_seconds(pid):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def log_lines():
    return {i: sum(1 for _ in open(f"{work}/{names[i - 1]}/log")) for i in range(1, n + 1)}


watched_answers = {}


def watch(step, watched, event, pre=6.0, interval=2.0):
    # Pingers for the watched pairs (one reply line per answered ping, with its time), then
    # the event, then `window` seconds. A gap of 2.5 intervals (more than two pings) is a loss;
    # watched_answers keeps, per pair, the time of the reply that ended its first loss (None:
    # never answered again).
    # A ping that ends (its node has no device while the daemon is down) is started again.
    pingers = []
    for k, (i, j) in enumerate(watched):
        out = open(f"{work}/ping-{step}-{k}", "w")
        pingers.append(subprocess.Popen(
            ["ip", "netns", "exec", names[i - 1], "sh", "-c",
             f"while :; do ping -6 -D -i {interval:g} -W 1 {address[j]}; sleep 1; done"],
            stdout=out, stderr=subprocess.DEVNULL, start_new_session=True))
        pinger_groups.write(f"{pingers[-1].pid}\n")
    pinger_groups.flush()
    time.sleep(pre)
    lines_before, cpu_before = log_lines(), {i: cpu_seconds(p) for i, p in current.items()}
    t0 = time.time()
    event()
    time.sleep(window)
    for p in pingers:
        os.killpg(p.pid, 15)
    for p in pingers:
        p.wait(timeout=10)
    lines_after = log_lines()
    stamp = re.compile(r"^\[(\d+\.\d+)\] \d+ bytes from")
    lost, never, firsts = [], [], []
    gap = 2.5 * interval
    watched_answers.clear()
    for k, pair in enumerate(watched):
        replies = [float(m.group(1)) for m in map(stamp.match, open(f"{work}/ping-{step}-{k}"))
                   if m and float(m.group(1)) >= t0]
        if replies:
            firsts.append(replies[0] - t0)
        # Answered again: the reply that ends the first gap of more than 5 s (two pings or
        # more lost) after the event.
        last = t0
        for r in replies:
            if r - last > gap:
                lost.append((r - t0, pair))
                watched_answers[pair] = r
                break
            last = r
        else:
            if not replies or t0 + window - last > gap:
                never.append(pair)
                watched_answers[pair] = None
    times = sorted(t for t, _ in lost)
    text = (f"median {statistics.median(times):.1f} s, max {times[-1]:.1f} s"
            if times else "none")
    print(f"{step}: {len(watched)} connected pairs watched; {len(lost)} lost pings and "
          f"answered again after {text}; {len(never)} never answered within {window:g} s")
    if firsts:
        firsts.sort()
        print(f"  first answer after the event: median {statistics.median(firsts):.1f} s, "
              f"max {firsts[-1]:.1f} s")
    if never:
        print("  never: " + ", ".join(f"{names[a - 1]}->{names[b - 1]}" for a, b in never[:10]))
    more = sorted(lines_after[i] - lines_before[i] for i in lines_after)
    cpu = sorted(cpu_seconds(p) - cpu_before[i] for i, p in current.items())
    print(f"  log lines per daemon over the step: median {statistics.median(more):g}, "
          f"max {more[-1]}; CPU seconds per daemon: median {statistics.median(cpu):.2f}, "
          f"max {cpu[-1]:.2f}")
    return t0


hop_of = re.compile(r"\[fd00:5c::(\d+)\]")


def remote_node(identifier):
    # A link's identifier names both ends ("TCP [local]:port <-> [remote]:port"): the remote
    # node is the last address.
    found = hop_of.findall(identifier or "")
    return int(found[-1]) if found else None


def path_stretch(step, live):
    # Every sampled pair's selected path, both ways, walked hop by hop, against the fewest hops
    # over the live links.
    with ThreadPoolExecutor(16) as pool:
        tables = dict(zip(range(1, n + 1), pool.map(
            lambda i: {r["subnet"]: r for r in (rest(i, "/admin/routes/selected") or [])},
            range(1, n + 1))))
    adj = {i: set() for i in range(1, n + 1)}
    for x, y in live:
        adj[x].add(y)
        adj[y].add(x)
    paths = longer = incomplete = 0
    worst, worst_extra = "", -1
    for a, b in pairs:
        for src, dst in ((a, b), (b, a)):
            fewest, todo = {src: 0}, [src]
            for v in todo:
                for w in adj[v]:
                    if w not in fewest:
                        fewest[w] = fewest[v] + 1
                        todo.append(w)
            if dst not in fewest:
                continue
            paths += 1
            subnet = str(ipaddress.ip_network(address[dst] + "/64", strict=False))
            at, hops, seen, metric = src, 0, {src}, None
            while at != dst:
                route = tables[at].get(subnet)
                nxt = remote_node(route["nextHop"]) if route else None
                if nxt is None or nxt in seen:
                    hops = None
                    break
                if metric is None:
                    metric = route["metric"]
                at = nxt
                seen.add(at)
                hops += 1
            if hops is None:
                incomplete += 1
                continue
            extra = hops - fewest[dst]
            longer += extra > 2
            if extra > worst_extra:
                worst_extra = extra
                worst = (f"{names[src - 1]}->{names[dst - 1]} {hops} hops (fewest {fewest[dst]}), "
                         f"metric {metric}")
    print(f"  path stretch {step}: {paths} paths, {longer} more than 2 hops longer than the "
          f"fewest, {incomplete} incomplete; longest detour: {worst}")


print(f"fault phase: load {os.getloadavg()[0]:.1f}; {len(pairs)} sampled pairs")
memory()
path_stretch("before the faults", edges)
order = list(range(1, n + 1))
rng.shuffle(order)
killed, silent = set(order[:kill_n]), set(order[kill_n:kill_n + silent_n])
print("killed: " + " ".join(names[i - 1] for i in sorted(killed)))
print("silent: " + " ".join(names[i - 1] for i in sorted(silent)))


def kill():
    for i in killed:
        os.kill(current[i], 9)


watch("kill -9", [p for p in pairs if connected(*p, killed)], kill)
path_stretch("after the kill", {e for e in edges if not set(e) & killed})


def restart():
    for i in killed:
        p = subprocess.Popen(["bash", f"{work}/{names[i - 1]}/run.sh"])
        current[i] = p.pid
        extra.write(f"{p.pid}\n")
    extra.flush()


watch("restart", [p for p in pairs if (p[0] in killed or p[1] in killed) and connected(*p, set())],
      restart)
path_stretch("after the restart", edges)


def nft(i, *args):
    subprocess.run(["ip", "netns", "exec", names[i - 1], "nft", *args], check=True)


def drop():
    for i in silent:
        dev = f"{names[i - 1]}n"
        nft(i, "add", "table", "inet", "scdrop")
        for hook, match in (("input", "iifname"), ("output", "oifname")):
            nft(i, "add", "chain", "inet", "scdrop", hook,
                f"{{ type filter hook {hook} priority 0 ; policy accept ; }}")
            nft(i, "add", "rule", "inet", "scdrop", hook, match, dev, "drop")


# The drop is watched for its whole length, the lift for the usual window.
saved, window = window, drop_for
t_drop = watch("silent drop of 5", [p for p in pairs if connected(*p, silent)], drop)
window = saved
path_stretch("after the drop", {e for e in edges if not set(e) & silent})
dead = re.compile(r"^(\S+?)Z? .*Peer (.*) is dead")
declared = []
for i in range(1, n + 1):
    if i in silent:
        continue
    for line in open(f"{work}/{names[i - 1]}/log"):
        m = dead.match(line)
        if m and any(f"fd00:5c::{k}]" in m.group(2) for k in silent):
            at = datetime.fromisoformat(m.group(1)).replace(tzinfo=timezone.utc).timestamp()
            if at >= t_drop:
                declared.append(at - t_drop)
if declared:
    print(f"  neighbours declared the silent nodes dead {min(declared):.1f}-{max(declared):.1f} s "
          f"after the drop")


def lift():
    for i in silent:
        nft(i, "delete", "table", "inet", "scdrop")


watch("lift of the drop", [p for p in pairs if (p[0] in silent or p[1] in silent)
                           and connected(*p, set())], lift)
path_stretch("after the lift", edges)

# The partition: the two halves (by number) cannot reach each other.
half = {i for i in range(1, n + 1) if i <= n // 2}
cross = {e for e in edges if (e[0] in half) != (e[1] in half)}
inside = edges - cross


def connected_over(a, b, live):
    seen, todo = {a}, [a]
    for v in todo:
        for x, y in live:
            for u, w in ((x, y), (y, x)):
                if u == v and w not in seen:
                    seen.add(w)
                    todo.append(w)
    return b in seen


def partition():
    for i in range(1, n + 1):
        others = ", ".join(f"fd00:5c::{k}" for k in range(1, n + 1) if (k in half) != (i in half))
        nft(i, "add", "table", "inet", "scpart")
        for hook, match in (("input", "saddr"), ("output", "daddr")):
            nft(i, "add", "chain", "inet", "scpart", hook,
                f"{{ type filter hook {hook} priority 0 ; policy accept ; }}")
            nft(i, "add", "rule", "inet", "scpart", hook, "ip6", match, f"{{ {others} }}", "drop")


def heal():
    for i in range(1, n + 1):
        nft(i, "delete", "table", "inet", "scpart")


quiet = float(os.environ.get("QUIET", "60"))
within = [p for p in pairs if ((p[0] in half) == (p[1] in half)) and connected_over(*p, inside)]
for length in [float(x) for x in os.environ.get("PARTS", "60 120").split()]:
    saved, window = window, length
    step = f"partition of {length:g} s"
    t_cut = watch(step, within, partition, interval=0.2)
    window = saved
    declared = []
    for i in range(1, n + 1):
        for line in open(f"{work}/{names[i - 1]}/log"):
            m = dead.match(line)
            k = remote_node(m.group(2)) if m else None
            if k is not None and (k in half) != (i in half):
                at = datetime.fromisoformat(m.group(1)).replace(tzinfo=timezone.utc).timestamp()
                if at >= t_cut:
                    declared.append(at - t_cut)
    last_dead = max(declared) if declared else 0.0
    if declared:
        print(f"  cut links declared dead {min(declared):.1f}-{last_dead:.1f} s after the cut")
    after = sorted(max(0.0, at - t_cut - last_dead)
                   for at in watched_answers.values() if at is not None)
    stuck = sum(1 for at in watched_answers.values() if at is None)
    late = sum(1 for t in after if t > 5)
    text = f"median {statistics.median(after):.1f} s, max {after[-1]:.1f} s" if after else "none"
    print(f"  from the last declaration: {len(after)} pairs answered again after {text}; "
          f"{late} later than 5 s; {stuck} silent until the heal")
    path_stretch(f"at the end of the {step}", inside)
    heal()
    time.sleep(quiet)
    path_stretch(f"{quiet:g} s after the heal", edges)
for i, pid in current.items():
    if not os.path.exists(f"/proc/{pid}"):
        fail(f"daemon {names[i - 1]} (pid {pid}) is gone after the fault phase")
pids[:] = [current[i] for i in range(1, n + 1)]
memory()
print(f"fault phase done: load {os.getloadavg()[0]:.1f}")
EOF
echo "load after: $(uptime)"
