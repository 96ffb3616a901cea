#!/usr/bin/env bash
# Forwarding over encrypted upstreams: ombrix-dns against dnsdist, kresd and unbound as
# forwarders, all in front of one unbound that serves DNS over TLS and DNS over HTTPS (HTTP/2) from
# a local zone (every name under miss.test. answered at once with TTL 0, so every query is a miss
# for the forwarders). Everything runs inside a private network namespace: no packet can leave the
# machine. Certificates come from a throwaway CA made here with certtool.
#
# For each transport (TRANSPORTS: tls https udp) and each server, per round: dnsperf at full rate
# with unique names (q/s, p50, p99, lost, and the TCP connections the forwarder opened during the
# run, from the namespace's TcpActiveOpens counter, with `ss` counting those still established at
# the end, and the delayed acknowledgements the kernel sent meanwhile), then, once per server and transport, the same at a fixed rate (FIXED_QPS) for p50 and
# p99. Ratios of ombrix-dns to each peer in the same round, and medians over the rounds, at the end.
#
# OMBRIX_BASE_BIN adds a second ombrix-dns binary (an earlier build) as the peer "base".
#
# Usage: bench/load/encrypted.sh   (as root; builds nothing: run the release build first)
# Environment: ROUNDS (3), DURATION (10), TRANSPORTS ("tls https udp"), SERVER_CPUS (1),
#              UPSTREAM_CPUS (2-3), PERF_CPUS (4-7), PERF_CLIENTS (16), OUTSTANDING (256),
#              FIXED_QPS (2000; 0 skips), PEERS ("dnsdist kresd unbound", those installed)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${OMBRIX_BIN:-$ROOT/build/bin/ombrix-dns}
BASE_BIN=${OMBRIX_BASE_BIN:-}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
TRANSPORTS=${TRANSPORTS:-tls https udp}
SERVER_CPUS=${SERVER_CPUS:-1}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-2-3}
PERF_CPUS=${PERF_CPUS:-4-7}
PERF_CLIENTS=${PERF_CLIENTS:-16}
OUTSTANDING=${OUTSTANDING:-256}
FIXED_QPS=${FIXED_QPS:-2000}
PEERS=${PEERS:-dnsdist kresd unbound}

if [ -z "${OMBRIX_LOAD_NETNS:-}" ]; then
  for b in "$BIN" ${BASE_BIN:+"$BASE_BIN"}; do
    [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
  done
  for tool in unbound certtool dnsperf taskset unshare ip nstat ss python3 dig; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
  export OMBRIX_LOAD_NETNS=1
  exec unshare --net -- "$0" "$@"
fi

ip link set lo up
WORK=$(mktemp -d /tmp/ombrix-enc-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

UP_DNS=5400
UP_TLS=5401
UP_HTTPS=5402
declare -A BASE_PORT=([ombrix]=5410 [base]=5420 [dnsdist]=5430 [kresd]=5440 [unbound]=5450)
declare -A TPORT_OFF=([udp]=0 [tls]=1 [https]=2)

# --- a throwaway CA and the upstream's certificate for localhost and 127.0.0.1 ------------------
cd "$WORK"
certtool --generate-privkey --key-type ecdsa --outfile ca.key >/dev/null 2>&1
printf 'cn = load CA\nca\ncert_signing_key\nexpiration_days = 2\n' > ca.tmpl
certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem >/dev/null 2>&1
certtool --generate-privkey --key-type ecdsa --outfile up.key >/dev/null 2>&1
printf 'cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\ntls_www_server\nexpiration_days = 2\n' > up.tmpl
certtool --generate-certificate --load-privkey up.key --load-ca-certificate ca.pem --load-ca-privkey ca.key \
  --template up.tmpl --outfile up.pem >/dev/null 2>&1
export SSL_CERT_FILE=$WORK/ca.pem

# --- the upstream ---------------------------------------------------------------------------------
cat > up.conf <<CONF
server:
    verbosity: 0
    username: ""
    chroot: ""
    directory: "$WORK"
    pidfile: ""
    use-syslog: no
    do-daemonize: no
    num-threads: 2
    do-ip6: no
    interface: 127.0.0.1@$UP_DNS
    interface: 127.0.0.1@$UP_TLS
    interface: 127.0.0.1@$UP_HTTPS
    tls-port: $UP_TLS
    https-port: $UP_HTTPS
    http-endpoint: "/dns-query"
    tls-service-key: "$WORK/up.key"
    tls-service-pem: "$WORK/up.pem"
    incoming-num-tcp: 1000
    tcp-idle-timeout: 60000
    access-control: 127.0.0.0/8 allow
    module-config: "iterator"
    root-hints: ""
    local-zone: "." static
    local-zone: "miss.test." redirect
    local-data: "miss.test. 0 IN A 192.0.2.200"
remote-control:
    control-enable: no
CONF
taskset -c "$UPSTREAM_CPUS" unbound -d -c up.conf >up.log 2>&1 &
PIDS+=($!)

ready() {  # port name
  for _ in $(seq 1 100); do
    if dig @127.0.0.1 -p "$1" +tries=1 +time=1 "$2" A 2>/dev/null | grep -q "status: NOERROR"; then return 0; fi
    sleep 0.1
  done
  echo "server on port $1 did not answer" >&2
  tail -n 20 "$WORK"/*.log >&2 || true
  exit 1
}
ready $UP_DNS x.miss.test

# --- forwarders: one per transport, each on SERVER_CPUS --------------------------------------------
declare -A PID
start() {  # server transport
  local s=$1 t=$2 port=$((BASE_PORT[$1] + TPORT_OFF[$2])) up
  case $t in
    udp) up=udp://127.0.0.1:$UP_DNS ;;
    tls) up=tls://127.0.0.1:$UP_TLS ;;
    https) up=https://127.0.0.1:$UP_HTTPS/dns-query ;;
  esac
  case $s in
    ombrix|base)
      local bin=$BIN
      [ "$s" = base ] && bin=$BASE_BIN
      taskset -c "$SERVER_CPUS" "$bin" start -l "127.0.0.1:$port" -u "$up" --mode normal \
        --policy-file "$WORK/pol-$s-$t.json" >/dev/null 2>"$s-$t.log" &
      ;;
    dnsdist)
      {
        echo 'setSecurityPollSuffix("")'
        echo "setLocal(\"127.0.0.1:$port\")"
        case $t in
          udp) echo "newServer({address=\"127.0.0.1:$UP_DNS\", checkInterval=3600})" ;;
          tls) echo "newServer({address=\"127.0.0.1:$UP_TLS\", tls=\"openssl\", subjectName=\"localhost\", caStore=\"$WORK/ca.pem\", checkInterval=3600})" ;;
          https) echo "newServer({address=\"127.0.0.1:$UP_HTTPS\", tls=\"openssl\", subjectName=\"localhost\", caStore=\"$WORK/ca.pem\", dohPath=\"/dns-query\", checkInterval=3600})" ;;
        esac
      } > "dnsdist-$t.conf"
      taskset -c "$SERVER_CPUS" dnsdist --supervised --disable-syslog -C "dnsdist-$t.conf" >"dnsdist-$t.log" 2>&1 &
      ;;
    kresd)
      [ "$t" = https ] && return 1
      mkdir -p "kresd-$t"
      {
        echo "modules.unload('priming')"
        echo "modules.unload('detect_time_skew')"
        echo "modules.unload('detect_time_jump')"
        echo "modules.unload('ta_signal_query')"
        echo "modules.unload('ta_sentinel')"
        echo "trust_anchors.remove('.')"
        echo "net.ipv6 = false"
        echo "net.listen('127.0.0.1', $port, { kind = 'dns' })"
        echo "cache.open(10*MB, 'lmdb://$WORK/kresd-$t/cache')"
        case $t in
          udp) echo "policy.add(policy.all(policy.STUB('127.0.0.1@$UP_DNS')))" ;;
          tls) echo "policy.add(policy.all(policy.TLS_FORWARD({{'127.0.0.1@$UP_TLS', hostname='localhost', ca_file='$WORK/ca.pem'}})))" ;;
        esac
      } > "kresd-$t.conf"
      taskset -c "$SERVER_CPUS" kresd -n -c "$WORK/kresd-$t.conf" "$WORK/kresd-$t" >"kresd-$t.log" 2>&1 &
      ;;
    unbound)
      [ "$t" = https ] && return 1
      cat > "unbound-$t.conf" <<CONF
server:
    verbosity: 0
    username: ""
    chroot: ""
    directory: "$WORK"
    pidfile: ""
    use-syslog: no
    do-daemonize: no
    num-threads: 1
    do-ip6: no
    interface: 127.0.0.1@$port
    access-control: 127.0.0.0/8 allow
    do-not-query-localhost: no
    module-config: "iterator"
    tls-cert-bundle: "$WORK/ca.pem"
    local-zone: "test." nodefault
forward-zone:
    name: "test."
    forward-tls-upstream: $([ "$t" = tls ] && echo yes || echo no)
    forward-addr: 127.0.0.1@$([ "$t" = tls ] && echo "$UP_TLS#localhost" || echo "$UP_DNS")
remote-control:
    control-enable: no
CONF
      taskset -c "$SERVER_CPUS" unbound -d -c "unbound-$t.conf" >"unbound-$t.log" 2>&1 &
      ;;
  esac
  PID[$s,$t]=$!
  PIDS+=($!)
  ready "$port" warm.miss.test
}

SERVERS="ombrix ${BASE_BIN:+base} "
for p in $PEERS; do command -v "$p" >/dev/null && SERVERS+="$p "; done

summarise() {
  python3 - "$1" <<'PY'
import sys
qps = None
lost = 0
lat = []
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("> "):
        try:
            lat.append(float(line.split()[-1]))
        except ValueError:
            pass
    elif "Queries per second:" in line:
        qps = float(line.split(":")[1])
    elif "Queries lost:" in line:
        lost = int(line.split(":")[1].split()[0])
lat.sort()
pct = lambda q: 1000 * lat[max(0, int(len(lat) * q) - 1)] if lat else float("nan")
print(f"{qps or 0:.0f} {pct(0.5):.3f} {pct(0.99):.3f} {lost}")
PY
}

active_opens() { nstat -az TcpActiveOpens | awk '/TcpActiveOpens/ {print $2}'; }
delayed_acks() { nstat -az TcpExtDelayedACKs | awk '/TcpExtDelayedACKs/ {print $2}'; }

measure() {  # port tag [rate]
  local port=$1 tag=$2 rate=${3:-} n
  n=$(( ${rate:-200000} * DURATION + 1000 ))
  python3 -c "
import sys
with open('$WORK/q.txt', 'w') as f:
    f.writelines(f'q{i}-$tag.miss.test A\n' for i in range($n))"
  local before after dacks
  before=$(active_opens)
  dacks=$(delayed_acks)
  taskset -c "$PERF_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/q.txt" -l "$DURATION" -n 1 \
    -c "$PERF_CLIENTS" -q "$OUTSTANDING" ${rate:+-Q "$rate"} -v >"$WORK/perf.out" 2>&1 || true
  after=$(active_opens)
  echo "$(summarise "$WORK/perf.out") $((after - before)) $(ss -Htn state established "( dport = :$UP_TLS or dport = :$UP_HTTPS )" | wc -l) $(($(delayed_acks) - dacks))"
}

RESULTS=$WORK/results.txt
: > "$RESULTS"
printf '%-6s %-6s %-8s %9s %8s %8s %6s %7s %5s %6s\n' round trans server qps p50_ms p99_ms lost opened open dacks
for t in $TRANSPORTS; do
  started=""
  for s in $SERVERS; do
    if start "$s" "$t"; then started+="$s "; fi
  done
  for round in $(seq 1 "$ROUNDS"); do
    for s in $started; do
      read -r qps p50 p99 lost opened open dacks < <(measure $((BASE_PORT[$s] + TPORT_OFF[$t])) "r$round-$s-$t")
      echo "$round $t $s $qps $p50 $p99 $lost $opened" >> "$RESULTS"
      printf '%-6s %-6s %-8s %9s %8s %8s %6s %7s %5s %6s\n' "$round" "$t" "$s" "$qps" "$p50" "$p99" "$lost" "$opened" "$open" "$dacks"
    done
  done
  if [ "$FIXED_QPS" != 0 ]; then
    for round in $(seq 1 "$ROUNDS"); do
      for s in $started; do
        read -r qps p50 p99 lost opened open dacks < <(measure $((BASE_PORT[$s] + TPORT_OFF[$t])) "f$round-$s-$t" "$FIXED_QPS")
        echo "fixed $t $s $qps $p50 $p99 $lost $opened" >> "$RESULTS"
        printf '%-6s %-6s %-8s %9s %8s %8s %6s %7s %5s %6s\n' "@$FIXED_QPS" "$t" "$s" "$qps" "$p50" "$p99" "$lost" "$opened" "$open" "$dacks"
      done
    done
  fi
  for s in $started; do kill "${PID[$s,$t]}" 2>/dev/null || true; wait "${PID[$s,$t]}" 2>/dev/null || true; done
done

echo
echo "medians over $ROUNDS rounds"
python3 - "$RESULTS" <<'PY'
import statistics, sys
from collections import defaultdict
full, fixed = defaultdict(dict), defaultdict(list)
for r in (l.split() for l in open(sys.argv[1])):
    rnd, t, s, qps, p50, p99, lost, opened = r
    if rnd == "fixed":
        fixed[(t, s)].append((float(p50), float(p99), int(lost)))
    else:
        full[(t, s)][rnd] = (float(qps), int(opened), int(lost))
for t in dict.fromkeys(t for t, _ in full):
    om = full.get((t, "ombrix"), {})
    for (tt, s), rounds in full.items():
        if tt != t:
            continue
        line = f"{t:6} {s:8} {statistics.median(v[0] for v in rounds.values()):9.0f} q/s, opened {statistics.median(v[1] for v in rounds.values()):.0f}, lost {sum(v[2] for v in rounds.values())}"
        if s != "ombrix" and om:
            ratios = [om[r][0] / rounds[r][0] for r in om if r in rounds and rounds[r][0]]
            if ratios:
                line += f", ombrix/{s} = {statistics.median(ratios):.2f}"
        f = fixed.get((t, s))
        if f:
            line += f" | fixed: p50 {statistics.median(x[0] for x in f):.3f} ms, p99 {statistics.median(x[1] for x in f):.3f} ms, lost {sum(x[2] for x in f)}"
        print(line)
PY
