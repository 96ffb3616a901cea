#!/usr/bin/env bash
# Load comparison: ombrix-dns against dnsdist (with its packet cache) and unbound (a caching
# forwarder), all in front of one local knotd, inside a private network namespace so that no
# packet can leave the machine. The servers under test run on one core and then on two (CORES),
# the upstream and dnsperf on others; dnsperf runs against each server in turn, for several rounds
# and four workloads:
#   fakeip  A questions for names the server answers itself (ombrix: fake-ip mode; dnsdist: a
#           SpoofAction; unbound: a redirect local-zone)
#   hit     1,000 names answered from the cache (warmed before measuring)
#   miss    distinct names with TTL 0 upstream, never repeated within a run
#   mixed   Zipf-distributed (s = 1) questions over 10,000 cacheable names, one in ten of them
#           replaced by a distinct TTL-0 miss
# Prints QPS, median/average/99th-percentile latency, peak resident memory and dnsperf's lost
# queries per run, the ratio
# of ombrix-dns to each peer in the same round, and at the end the median of each ratio over the
# rounds. Then, on one core, the median latency at a fixed rate (LAT_QPS) of knotd queried
# directly and of each server forwarding misses to it.
#
# OMBRIX_BASE_BIN adds a second ombrix-dns binary (e.g. the previous release build) as the peer
# "base", measured in the same rounds.
#
# SOAK=1 runs only the soak instead: SOAK_QUERIES (10,000,000) mixed queries at full rate against
# ombrix-dns, reporting its resident memory after 1, 5 and 10 million queries and dnsperf's lost
# queries.
#
# Usage: bench/load/run.sh            (as root; builds nothing: run the release build first)
# Environment: ROUNDS (3), DURATION seconds per run (10), LOADS ("fakeip hit miss mixed"),
#              CORES ("1 2"), SERVER_CPUS_1 (1), SERVER_CPUS_2 (0-1), UPSTREAM_CPUS (2-3),
#              PERF_CPUS (4-7), PERF_THREADS (4), PERF_CLIENTS (16), OUTSTANDING (1000),
#              LAT_QPS (5000; 0 skips the fixed-rate latency), SOAK, SOAK_QUERIES, SOAK_CORES (2)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${OMBRIX_BIN:-$ROOT/build/bin/ombrix-dns}
BASE_BIN=${OMBRIX_BASE_BIN:-}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
LOADS=${LOADS:-fakeip hit miss mixed}
CORES=${CORES:-1 2}
SERVER_CPUS_1=${SERVER_CPUS_1:-1}
SERVER_CPUS_2=${SERVER_CPUS_2:-0-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
PERF_CPUS=${PERF_CPUS:-4-7}
PERF_THREADS=${PERF_THREADS:-4}
PERF_CLIENTS=${PERF_CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-1000}
LAT_QPS=${LAT_QPS:-5000}
SOAK=${SOAK:-0}
SOAK_QUERIES=${SOAK_QUERIES:-10000000}
SOAK_CORES=${SOAK_CORES:-2}
MISS_LINES=${MISS_LINES:-3000000}

if [ -z "${OMBRIX_LOAD_NETNS:-}" ]; then
  for b in "$BIN" ${BASE_BIN:+"$BASE_BIN"}; do
    [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
  done
  for tool in knotd dnsdist unbound dnsperf taskset unshare ip python3 dig; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
  export OMBRIX_LOAD_NETNS=1
  exec unshare --net -- "$0" "$@"
fi

ip link set lo up
WORK=$(mktemp -d /tmp/ombrix-load-XXXXXX)
PIDS=()        # every process this script started, ended by PID on exit
SERVER_PIDS=() # the servers under test of the current core count
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

KNOT_PORT=5300
OMBRIX_FAKE_PORT=5301
OMBRIX_PORT=5302
DNSDIST_PORT=5303
UNBOUND_PORT=5304
BASE_FAKE_PORT=5305
BASE_PORT=5306
HIT_NAMES=10000

# --- upstream: knotd with the zone test. ------------------------------------------------------
mkdir -p "$WORK/knot"
{
  echo '$ORIGIN test.'
  echo '$TTL 3600'
  echo '@ SOA ns.test. hostmaster.test. 1 3600 900 604800 3600'
  echo '@ NS ns.test.'
  echo 'ns A 192.0.2.53'
  for i in $(seq 0 $((HIT_NAMES - 1))); do echo "h$i A 192.0.2.$((i % 250 + 1))"; done
  echo '*.miss 0 A 192.0.2.200'
} > "$WORK/knot/test.zone"
cat > "$WORK/knot/knot.conf" <<CONF
server:
    listen: 127.0.0.1@$KNOT_PORT
    rundir: $WORK/knot
    udp-workers: 2
    tcp-workers: 1
    background-workers: 1
database:
    storage: $WORK/knot
log:
  - target: stderr
    any: error
zone:
  - domain: test.
    file: $WORK/knot/test.zone
    storage: $WORK/knot
    journal-content: none
CONF
taskset -c "$UPSTREAM_CPUS" knotd -c "$WORK/knot/knot.conf" >"$WORK/knot/out.log" 2>&1 &
PIDS+=($!)

# Waits until the server on a port answers (bounded; the servers start in well under a second).
ready() {
  for _ in $(seq 1 100); do
    if dig @127.0.0.1 -p "$1" +tries=1 +time=1 "$2" A 2>/dev/null | grep -q "status: NOERROR"; then return 0; fi
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2
  tail -n 20 "$WORK"/*.log "$WORK"/*.err "$WORK"/knot/out.log >&2 || true
  exit 1
}
ready $KNOT_PORT h1.test

# --- the servers under test, on the CPUs of one core count -----------------------------------
declare -A PORT PID
start_ombrix() {  # name binary fake_port port cpus
  local name=$1 bin=$2 fport=$3 port=$4 cpus=$5
  taskset -c "$cpus" "$bin" start -l "127.0.0.1:$fport" -u "udp://127.0.0.1:$KNOT_PORT" \
    --mode fake-ip --policy-file "$WORK/policies-$name-fake.json" >/dev/null 2>"$WORK/$name-fake.err" &
  PID[$name,fake]=$!
  PIDS+=($!)
  SERVER_PIDS+=($!)
  taskset -c "$cpus" "$bin" start -l "127.0.0.1:$port" -u "udp://127.0.0.1:$KNOT_PORT" \
    --mode normal --cache-size 100000 --policy-file "$WORK/policies-$name.json" >/dev/null 2>"$WORK/$name.err" &
  PID[$name]=$!
  PIDS+=($!)
  SERVER_PIDS+=($!)
  PORT[$name,fake]=$fport
  PORT[$name]=$port
}

start_servers() {  # cpus threads
  local cpus=$1 threads=$2
  start_ombrix ombrix "$BIN" $OMBRIX_FAKE_PORT $OMBRIX_PORT "$cpus"
  if [ -n "$BASE_BIN" ]; then start_ombrix base "$BASE_BIN" $BASE_FAKE_PORT $BASE_PORT "$cpus"; fi

  # One listener thread per core (SO_REUSEPORT), as dnsdist spreads load.
  {
    echo 'setSecurityPollSuffix("")'
    echo "setLocal(\"127.0.0.1:$DNSDIST_PORT\", {reusePort=true})"
    for _ in $(seq 2 "$threads"); do echo "addLocal(\"127.0.0.1:$DNSDIST_PORT\", {reusePort=true})"; done
    echo "newServer({address=\"127.0.0.1:$KNOT_PORT\", checkInterval=3600})"
    echo 'pc = newPacketCache(100000, {maxTTL=86400, minTTL=0})'
    echo 'getPool(""):setCache(pc)'
    echo 'fake = newSuffixMatchNode()'
    echo 'fake:add("example.com")'
    echo 'addAction(SuffixMatchNodeRule(fake), SpoofAction("198.18.0.1"))'
  } > "$WORK/dnsdist.conf"
  taskset -c "$cpus" dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf" >"$WORK/dnsdist.log" 2>&1 &
  PID[dnsdist]=$!
  PIDS+=($!)
  SERVER_PIDS+=($!)
  PORT[dnsdist]=$DNSDIST_PORT
  PORT[dnsdist,fake]=$DNSDIST_PORT

  cat > "$WORK/unbound.conf" <<CONF
server:
    interface: 127.0.0.1@$UNBOUND_PORT
    port: $UNBOUND_PORT
    do-daemonize: no
    use-syslog: no
    chroot: ""
    username: ""
    directory: "$WORK"
    pidfile: "$WORK/unbound.pid"
    num-threads: $threads
    so-reuseport: yes
    access-control: 127.0.0.0/8 allow
    do-not-query-localhost: no
    module-config: "iterator"
    msg-cache-size: 64m
    rrset-cache-size: 64m
    local-zone: "test." nodefault
    local-zone: "example.com." redirect
    local-data: "example.com. 1 IN A 198.18.0.1"
forward-zone:
    name: "test."
    forward-addr: 127.0.0.1@$KNOT_PORT
CONF
  taskset -c "$cpus" unbound -d -c "$WORK/unbound.conf" >"$WORK/unbound.log" 2>&1 &
  PID[unbound]=$!
  PIDS+=($!)
  SERVER_PIDS+=($!)
  PORT[unbound]=$UNBOUND_PORT
  PORT[unbound,fake]=$UNBOUND_PORT

  local s
  for s in $SERVERS; do
    ready "${PORT[$s]}" h1.test
    ready "${PORT[$s,fake]}" x.example.com
  done
}

stop_servers() {
  local p
  for p in "${SERVER_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${SERVER_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  SERVER_PIDS=()
}

SERVERS="ombrix dnsdist unbound"
PEERS="dnsdist unbound"
if [ -n "$BASE_BIN" ]; then
  SERVERS="ombrix base dnsdist unbound"
  PEERS="base dnsdist unbound"
fi

# --- query files --------------------------------------------------------------------------------
python3 - "$WORK" "$HIT_NAMES" <<'PY'
import sys
w, n = sys.argv[1], int(sys.argv[2])
with open(f"{w}/hit.txt", "w") as f:
    f.writelines(f"h{i}.test A\n" for i in range(1000))
with open(f"{w}/fakeip.txt", "w") as f:
    f.writelines(f"n{i}.example.com A\n" for i in range(1000))
PY
# Distinct names per run: a new prefix each time, more names than a run can use.
make_miss() {  # path tag lines
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, tag, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, "w") as f:
    f.writelines(f"q{i}-{tag}.miss.test A\n" for i in range(n))
PY
}
# Zipf (s = 1) over the cacheable names, every tenth line a distinct miss; a fixed seed per tag.
make_mixed() {  # path tag lines
  python3 - "$1" "$2" "$3" "$HIT_NAMES" <<'PY'
import itertools, random, sys
path, tag, n, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(tag)
cum = list(itertools.accumulate(1.0 / (k + 1) for k in range(names)))
ranks = rng.choices(range(names), cum_weights=cum, k=n)
with open(path, "w") as f:
    for i, r in enumerate(ranks):
        f.write(f"m{i}-{tag}.miss.test A\n" if i % 10 == 9 else f"h{r}.test A\n")
PY
}

# --- one measurement ----------------------------------------------------------------------------
# Prints "qps p50_ms avg_ms p99_ms lost". The percentiles come from dnsperf's per-query report
# (-v) of the same run.
summarise() {
  python3 - "$1" <<'PY'
import sys
qps = avg = None
lost = 0
lat = []
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("> "):
        parts = line.split()
        try:
            lat.append(float(parts[-1]))
        except ValueError:
            pass
    elif "Queries per second:" in line:
        qps = float(line.split(":")[1])
    elif "Average Latency (s):" in line:
        avg = float(line.split(":")[1].split()[0])
    elif "Queries lost:" in line:
        lost = int(line.split(":")[1].split()[0])
lat.sort()
pct = lambda q: 1000 * lat[max(0, int(len(lat) * q) - 1)] if lat else float("nan")
print(f"{qps or 0:.0f} {pct(0.5):.3f} {1000 * (avg or 0):.3f} {pct(0.99):.3f} {lost}")
PY
}

measure() {  # port file maxruns [max_qps]
  local port=$1 file=$2 maxruns=$3 rate=${4:-}
  local out="$WORK/perf.out"
  taskset -c "$PERF_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -l "$DURATION" -n "$maxruns" \
    -T "$PERF_THREADS" -c "$PERF_CLIENTS" -q "$OUTSTANDING" ${rate:+-Q "$rate"} -v >"$out" 2>&1 || true
  summarise "$out"
}

peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# --- the soak -----------------------------------------------------------------------------------
if [ "$SOAK" = 1 ]; then
  cpus_var=SERVER_CPUS_$SOAK_CORES
  cpus=${!cpus_var}
  start_ombrix ombrix "$BIN" $OMBRIX_FAKE_PORT $OMBRIX_PORT "$cpus"
  ready $OMBRIX_PORT h1.test
  pid=${PID[ombrix]}
  echo "soak: $SOAK_QUERIES mixed queries against $BIN on CPUs $cpus (pid $pid)"
  printf '%12s %10s %10s %10s %8s\n' queries qps rss_kB peak_kB lost
  # The checkpoints cut the run into segments, each its own query file (distinct misses).
  done_q=0
  total_lost=0
  for mark in 1000000 5000000 "$SOAK_QUERIES"; do
    [ "$mark" -le "$SOAK_QUERIES" ] || mark=$SOAK_QUERIES
    [ "$mark" -gt "$done_q" ] || continue
    make_mixed "$WORK/soak.txt" "soak$mark" $((mark - done_q))
    taskset -c "$PERF_CPUS" dnsperf -s 127.0.0.1 -p $OMBRIX_PORT -d "$WORK/soak.txt" -n 1 \
      -T "$PERF_THREADS" -c "$PERF_CLIENTS" -q "$OUTSTANDING" >"$WORK/soak.out" 2>&1 || true
    read -r qps _ _ _ lost < <(summarise "$WORK/soak.out")
    total_lost=$((total_lost + lost))
    done_q=$mark
    printf '%12s %10s %10s %10s %8s\n' "$done_q" "$qps" "$(rss_kb "$pid")" "$(peak_kb "$pid")" "$total_lost"
    kill -0 "$pid" 2>/dev/null || { echo "ombrix-dns exited during the soak" >&2; exit 1; }
  done
  rm -f "$WORK/soak.txt"
  exit 0
fi

# --- the comparison -----------------------------------------------------------------------------
RESULTS=$WORK/results.txt
: > "$RESULTS"
printf '%-5s %-6s %-6s %-8s %9s %8s %8s %8s %10s %8s\n' cores round load server qps p50_ms avg_ms p99_ms peak_kB lost
for cores in $CORES; do
  cpus_var=SERVER_CPUS_$cores
  cpus=${!cpus_var:-}
  [ -n "$cpus" ] || { echo "no CPU list for $cores cores (SERVER_CPUS_$cores)" >&2; exit 1; }
  start_servers "$cpus" "$cores"
  declare -A QPS=()
  for round in $(seq 1 "$ROUNDS"); do
    for load in $LOADS; do
      for server in $SERVERS; do
        if [ "$load" = fakeip ]; then port=${PORT[$server,fake]}; pid=${PID[$server,fake]:-${PID[$server]}}
        else port=${PORT[$server]}; pid=${PID[$server]}; fi
        case $load in
          fakeip) file=$WORK/fakeip.txt; runs=1000000 ;;
          hit)
            file=$WORK/hit.txt; runs=1000000
            taskset -c "$PERF_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -n 1 >/dev/null 2>&1 || true ;;
          miss) file=$WORK/miss.txt; runs=1; make_miss "$file" "c$cores-r$round-$server" "$MISS_LINES" ;;
          mixed) file=$WORK/mixed.txt; runs=1; make_mixed "$file" "c$cores-r$round-$server" "$MISS_LINES" ;;
          *) echo "unknown load $load" >&2; exit 1 ;;
        esac
        read -r qps p50 avg p99 lost < <(measure "$port" "$file" "$runs")
        peak=$(peak_kb "$pid")
        QPS[$round,$load,$server]=$qps
        echo "$cores $round $load $server $qps $p50 $avg $p99 $peak" >> "$RESULTS"
        printf '%-5s %-6s %-6s %-8s %9s %8s %8s %8s %10s %8s\n' "$cores" "$round" "$load" "$server" "$qps" "$p50" "$avg" "$p99" "$peak" "$lost"
      done
      o=${QPS[$round,$load,ombrix]}
      for peer in $PEERS; do
        p=${QPS[$round,$load,$peer]}
        printf '%-5s %-6s %-6s %-8s ombrix/%s = %s\n' "$cores" "$round" "$load" ratio "$peer" \
          "$(python3 -c "print(f'{$o / $p:.2f}' if $p else 'n/a')")"
      done
    done
  done

  # Median latency at a fixed rate: knotd directly, then each server forwarding misses to it.
  if [ "$LAT_QPS" != 0 ] && [ "$cores" = 1 ]; then
    for target in knotd $SERVERS; do
      if [ "$target" = knotd ]; then port=$KNOT_PORT; else port=${PORT[$target]}; fi
      make_miss "$WORK/lat.txt" "lat-$target" $((LAT_QPS * DURATION + LAT_QPS))
      read -r qps p50 avg p99 lost < <(measure "$port" "$WORK/lat.txt" 1 "$LAT_QPS")
      echo "$cores lat miss@$LAT_QPS $target $qps $p50 $avg $p99 0" >> "$RESULTS"
      printf '%-5s %-6s %-6s %-8s %9s %8s %8s %8s\n' "$cores" lat "@$LAT_QPS" "$target" "$qps" "$p50" "$avg" "$p99"
    done
  fi
  stop_servers
done

# --- medians over the rounds -----------------------------------------------------------------
echo
echo "medians over $ROUNDS rounds (QPS, p50 ms, peak kB; ratio = median of the per-round ratios)"
python3 - "$RESULTS" "$PEERS" <<'PY'
import statistics, sys
from collections import defaultdict
rows = [l.split() for l in open(sys.argv[1])]
peers = sys.argv[2].split()
qps = defaultdict(dict)
p50 = defaultdict(list)
peak = defaultdict(list)
for cores, rnd, load, server, q, m, avg, p99, pk in rows:
    if rnd == "lat":
        continue
    qps[(cores, load, server)][rnd] = float(q)
    p50[(cores, load, server)].append(float(m))
    peak[(cores, load, server)].append(int(pk))
seen = []
for cores, load, server in qps:
    if (cores, load) not in seen:
        seen.append((cores, load))
for cores, load in seen:
    line = f"{cores} core(s) {load:6}"
    for server in ["ombrix"] + peers:
        k = (cores, load, server)
        if k in qps:
            line += f" | {server} {statistics.median(qps[k].values()):.0f} qps p50 {statistics.median(p50[k]):.3f} peak {max(peak[k])}"
    print(line)
    o = qps[(cores, load, "ombrix")]
    for peer in peers:
        p = qps.get((cores, load, peer), {})
        ratios = [o[r] / p[r] for r in o if p.get(r)]
        if ratios:
            print(f"    ombrix/{peer} = {statistics.median(ratios):.2f}")
lat = [r for r in rows if r[1] == "lat"]
if lat:
    knot = next((float(r[5]) for r in lat if r[3] == "knotd"), None)
    for r in lat:
        extra = f" (+{float(r[5]) - knot:.3f} ms over knotd)" if knot is not None and r[3] != "knotd" else ""
        print(f"p50 of misses at {r[2].split('@')[1]} qps: {r[3]} {r[5]} ms{extra}")
PY
