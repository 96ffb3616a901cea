#!/usr/bin/env bash
# Load comparison: ombrix-dns against dnsdist (with its packet cache) and unbound (a caching
# forwarder), all in front of one local knotd, inside a private network namespace so that no
# packet can leave the machine. Each server under test is pinned to one core, the upstream and
# dnsperf to others; dnsperf runs against each server in turn, for several rounds and three
# workloads:
#   fakeip  A questions for names the server answers itself (ombrix: fake-ip mode; dnsdist: a
#           SpoofAction; unbound: a redirect local-zone)
#   hit     1,000 names answered from the cache (warmed before measuring)
#   miss    distinct names with TTL 0 upstream, never repeated within a run
# Prints QPS, average and 99th-percentile latency and peak resident memory per run, and the ratio
# of ombrix-dns to each peer in the same round.
#
# Usage: bench/load/run.sh            (as root; builds nothing: run the release build first)
# Environment: ROUNDS (3), DURATION seconds per run (10), LOADS ("fakeip hit miss"), SERVER_CPU (1), UPSTREAM_CPUS (2-3),
#              PERF_CPUS (4-7), PERF_THREADS (4), PERF_CLIENTS (16), OUTSTANDING (1000)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${OMBRIX_BIN:-$ROOT/build/bin/ombrix-dns}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
SERVER_CPU=${SERVER_CPU:-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
PERF_CPUS=${PERF_CPUS:-4-7}
PERF_THREADS=${PERF_THREADS:-4}
PERF_CLIENTS=${PERF_CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-1000}

if [ -z "${OMBRIX_LOAD_NETNS:-}" ]; then
  [ -x "$BIN" ] || { echo "missing $BIN: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
  for tool in knotd dnsdist unbound dnsperf taskset unshare ip python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
  export OMBRIX_LOAD_NETNS=1
  exec unshare --net -- "$0" "$@"
fi

ip link set lo up
WORK=$(mktemp -d /tmp/ombrix-load-XXXXXX)
PIDS=()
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

# --- upstream: knotd with the zone test. ------------------------------------------------------
mkdir -p "$WORK/knot"
{
  echo '$ORIGIN test.'
  echo '$TTL 3600'
  echo '@ SOA ns.test. hostmaster.test. 1 3600 900 604800 3600'
  echo '@ NS ns.test.'
  echo 'ns A 192.0.2.53'
  for i in $(seq 0 999); do echo "h$i A 192.0.2.$((i % 250 + 1))"; done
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

# --- the servers under test ---------------------------------------------------------------------
taskset -c "$SERVER_CPU" "$BIN" start -l "127.0.0.1:$OMBRIX_FAKE_PORT" -u "udp://127.0.0.1:$KNOT_PORT" \
  --mode fake-ip --policy-file "$WORK/policies-fake.json" >/dev/null 2>"$WORK/ombrix-fake.err" &
OMBRIX_FAKE_PID=$!
PIDS+=($!)
taskset -c "$SERVER_CPU" "$BIN" start -l "127.0.0.1:$OMBRIX_PORT" -u "udp://127.0.0.1:$KNOT_PORT" \
  --mode normal --cache-size 100000 --policy-file "$WORK/policies.json" >/dev/null 2>"$WORK/ombrix.err" &
OMBRIX_PID=$!
PIDS+=($!)

cat > "$WORK/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$DNSDIST_PORT")
newServer({address="127.0.0.1:$KNOT_PORT", checkInterval=3600})
pc = newPacketCache(100000, {maxTTL=86400, minTTL=0})
getPool(""):setCache(pc)
fake = newSuffixMatchNode()
fake:add("example.com")
addAction(SuffixMatchNodeRule(fake), SpoofAction("198.18.0.1"))
CONF
taskset -c "$SERVER_CPU" dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf" >"$WORK/dnsdist.log" 2>&1 &
DNSDIST_PID=$!
PIDS+=($!)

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
    num-threads: 1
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
taskset -c "$SERVER_CPU" unbound -d -c "$WORK/unbound.conf" >"$WORK/unbound.log" 2>&1 &
UNBOUND_PID=$!
PIDS+=($!)

# Wait until each answers (bounded; the servers start in well under a second).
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
ready $OMBRIX_FAKE_PORT x.example.com
ready $OMBRIX_PORT h1.test
ready $DNSDIST_PORT h1.test
ready $UNBOUND_PORT h1.test

# --- query files --------------------------------------------------------------------------------
python3 - "$WORK" <<'PY'
import sys
w = sys.argv[1]
with open(f"{w}/hit.txt", "w") as f:
    f.writelines(f"h{i}.test A\n" for i in range(1000))
with open(f"{w}/fakeip.txt", "w") as f:
    f.writelines(f"n{i}.example.com A\n" for i in range(1000))
PY
# Distinct names per run: a new prefix each time, more names than a run can use.
MISS_LINES=${MISS_LINES:-3000000}
make_miss() {
  python3 - "$1" "$2" "$MISS_LINES" <<'PY'
import sys
path, tag, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path, "w") as f:
    f.writelines(f"q{i}-{tag}.miss.test A\n" for i in range(n))
PY
}

# --- one measurement ----------------------------------------------------------------------------
# Prints "qps avg_ms p99_ms". The p99 comes from dnsperf's per-query report (-v) of the same run.
measure() {
  local port=$1 file=$2 maxruns=$3
  local out="$WORK/perf.out"
  taskset -c "$PERF_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -l "$DURATION" -n "$maxruns" \
    -T "$PERF_THREADS" -c "$PERF_CLIENTS" -q "$OUTSTANDING" -v >"$out" 2>&1 || true
  python3 - "$out" <<'PY'
import sys
qps = avg = None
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
lat.sort()
p99 = lat[int(len(lat) * 0.99) - 1] if lat else float("nan")
print(f"{qps or 0:.0f} {1000 * (avg or 0):.3f} {1000 * p99:.3f}")
PY
}

peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

declare -A RESULT
printf '%-7s %-6s %-8s %10s %9s %9s %10s\n' round load server qps avg_ms p99_ms peak_kB
for round in $(seq 1 "$ROUNDS"); do
  for load in ${LOADS:-fakeip hit miss}; do
    for server in ombrix dnsdist unbound; do
      case $server in
        ombrix) if [ "$load" = fakeip ]; then port=$OMBRIX_FAKE_PORT; pid=$OMBRIX_FAKE_PID; else port=$OMBRIX_PORT; pid=$OMBRIX_PID; fi ;;
        dnsdist) port=$DNSDIST_PORT; pid=$DNSDIST_PID ;;
        unbound) port=$UNBOUND_PORT; pid=$UNBOUND_PID ;;
      esac
      case $load in
        fakeip) file=$WORK/fakeip.txt; runs=1000000 ;;
        hit)
          file=$WORK/hit.txt; runs=1000000
          taskset -c "$PERF_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -n 1 >/dev/null 2>&1 || true ;;
        miss) file=$WORK/miss.txt; runs=1; make_miss "$file" "r$round-$server" ;;
      esac
      read -r qps avg p99 < <(measure "$port" "$file" "$runs")
      peak=$(peak_kb "$pid")
      RESULT[$round,$load,$server]=$qps
      printf '%-7s %-6s %-8s %10s %9s %9s %10s\n' "$round" "$load" "$server" "$qps" "$avg" "$p99" "$peak"
    done
    o=${RESULT[$round,$load,ombrix]}
    for peer in dnsdist unbound; do
      p=${RESULT[$round,$load,$peer]}
      printf '%-7s %-6s %-8s ombrix/%s = %s\n' "$round" "$load" ratio "$peer" \
        "$(python3 -c "print(f'{$o / $p:.2f}' if $p else 'n/a')")"
    done
  done
done
