#!/usr/bin/env bash
# Instructions per forwarded miss: the repeatable figure for changes to the miss path.
#
# Starts knotd on a free loopback port with a zone whose names have TTL 0, runs ombrix-dns under
# callgrind on one CPU forwarding to it, warms it up, zeroes the counters, sends QUERIES distinct
# names (at most OUTSTANDING at a time) and prints Ir / QUERIES for the whole process (every
# thread, the log writer included) and the functions that cost the most.
#
# With HIT=1 the same for cache hits: the names have TTL 3600 and the measured round asks again
# the names the warm-up asked. Plain UDP queries are answered from the packed path; DNSPERF_ARGS
# (for example "-E 65001:00" for an EDNS option, or "-m tcp") sends them down the full path.
#
# With FAKEIP=1 the server runs in mode fake-ip and the measured round asks again the names the
# warm-up asked, so each is answered from the pool with the address it already has. With
# FAKEIP=new the measured names are new ones: each gets an address handed out, and the kept pool file
# is written meanwhile (at most once a second, counted in the thread that writes it).
# SERVER_ARGS are added to the server's start flags (for example "--fakeip-persist=false").
#
# With UPSTREAM=tls or UPSTREAM=https the misses go to an unbound over DNS over TLS or DNS over
# HTTPS instead (the same names, from a local zone, under a throwaway CA made with certtool).
#
# Usage: bench/load/callgrind-miss.sh [ombrix-dns binary]   (a release build; no root needed)
# Environment: QUERIES (5000), WARMUP (500), OUTSTANDING (20), CPU (1), TOP (25), KEEP (the
#              callgrind output file is copied here when set), HIT, FAKEIP, DNSPERF_ARGS, UPSTREAM, SERVER_ARGS
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-${OMBRIX_BIN:-$ROOT/build/bin/ombrix-dns}}
QUERIES=${QUERIES:-5000}
WARMUP=${WARMUP:-500}
OUTSTANDING=${OUTSTANDING:-20}
CPU=${CPU:-1}
TOP=${TOP:-25}
for tool in knotd valgrind callgrind_control callgrind_annotate dnsperf dig python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "missing $BIN" >&2; exit 1; }

WORK=$(mktemp -d /tmp/ombrix-cg-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
KNOT_PORT=$(free_port)
PORT=$(free_port)

mkdir -p "$WORK/knot"
printf '%s\n' '$ORIGIN test.' '$TTL 3600' '@ SOA ns.test. hostmaster.test. 1 3600 900 604800 3600' \
  '@ NS ns.test.' 'ns A 192.0.2.53' '*.miss 0 A 192.0.2.200' '*.hit 3600 A 192.0.2.201' > "$WORK/knot/test.zone"
cat > "$WORK/knot/knot.conf" <<CONF
server:
    listen: 127.0.0.1@$KNOT_PORT
    rundir: $WORK/knot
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
knotd -c "$WORK/knot/knot.conf" >"$WORK/knot.log" 2>&1 &
PIDS+=($!)

UP="udp://127.0.0.1:$KNOT_PORT"
case ${UPSTREAM:-udp} in
  udp) ;;
  tls|https)
    for tool in unbound certtool; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
    (
      cd "$WORK"
      certtool --generate-privkey --key-type ecdsa --outfile ca.key
      printf 'cn = cg CA\nca\ncert_signing_key\nexpiration_days = 2\n' > ca.tmpl
      certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem
      certtool --generate-privkey --key-type ecdsa --outfile up.key
      printf 'cn = localhost\nip_address = 127.0.0.1\ntls_www_server\nexpiration_days = 2\n' > up.tmpl
      certtool --generate-certificate --load-privkey up.key --load-ca-certificate ca.pem --load-ca-privkey ca.key \
        --template up.tmpl --outfile up.pem
    ) >/dev/null 2>&1
    export SSL_CERT_FILE=$WORK/ca.pem
    UP_TLS=$(free_port)
    UP_HTTPS=$(free_port)
    cat > "$WORK/unbound.conf" <<CONF
server:
    verbosity: 0
    username: ""
    chroot: ""
    directory: "$WORK"
    pidfile: ""
    use-syslog: no
    do-daemonize: no
    do-ip6: no
    interface: 127.0.0.1@$UP_TLS
    interface: 127.0.0.1@$UP_HTTPS
    tls-port: $UP_TLS
    https-port: $UP_HTTPS
    http-endpoint: "/dns-query"
    tls-service-key: "$WORK/up.key"
    tls-service-pem: "$WORK/up.pem"
    incoming-num-tcp: 256
    access-control: 127.0.0.0/8 allow
    module-config: "iterator"
    root-hints: ""
    local-zone: "." static
    local-zone: "miss.test." redirect
    local-data: "miss.test. 0 IN A 192.0.2.200"
    local-zone: "hit.test." redirect
    local-data: "hit.test. 3600 IN A 192.0.2.201"
remote-control:
    control-enable: no
CONF
    unbound -d -c "$WORK/unbound.conf" >"$WORK/unbound.log" 2>&1 &
    PIDS+=($!)
    if [ "$UPSTREAM" = tls ]; then UP="tls://127.0.0.1:$UP_TLS"; else UP="https://127.0.0.1:$UP_HTTPS/dns-query"; fi
    ;;
  *) echo "UPSTREAM is udp, tls or https" >&2; exit 1 ;;
esac

MODE=normal
[ -z "${FAKEIP:-}" ] || MODE=fake-ip
# A measured hit must still be in the cache (1024 entries unless told otherwise).
CACHE=$((QUERIES * 2 + 1024))
# The log goes where the program sends it when it runs for real (a console), here a file.
# shellcheck disable=SC2086 # SERVER_ARGS are words
taskset -c "$CPU" valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" --dump-instr=no --separate-threads=yes \
  "$BIN" start -l "127.0.0.1:$PORT" -u "$UP" --mode "$MODE" --cache-size "$CACHE" \
  --policy-file "$WORK/policies.json" ${SERVER_ARGS:-} >"$WORK/ombrix.log" 2>"$WORK/valgrind.err" &
VG=$!
PIDS+=($VG)

ready() {
  for _ in $(seq 1 300); do
    if dig @127.0.0.1 -p "$1" +tries=1 +time=1 "$2" A 2>/dev/null | grep -q "status: NOERROR"; then return 0; fi
    sleep 0.2
  done
  echo "nothing answers on port $1" >&2
  tail -n 20 "$WORK"/*.log "$WORK"/valgrind.err >&2 || true
  exit 1
}
ready "$KNOT_PORT" x.miss.test
ready "$PORT" ready.miss.test
ready "$PORT" ready.hit.test

ZONE=miss
[ -z "${HIT:-}" ] && [ -z "${FAKEIP:-}" ] || ZONE=hit
queries() {  # file tag count
  python3 -c "import sys
with open(sys.argv[1], 'w') as f:
    f.writelines(f'q{i}-{sys.argv[2]}.$ZONE.test A\n' for i in range(int(sys.argv[3])))" "$1" "$2" "$3"
}
if [ -n "${HIT:-}" ] || { [ -n "${FAKEIP:-}" ] && [ "${FAKEIP}" != new ]; }; then
  # The warm-up fills the cache (or the pool) with the names that are measured.
  queries "$WORK/warm.txt" run "$QUERIES"
else
  queries "$WORK/warm.txt" warm "$WARMUP"
fi
queries "$WORK/run.txt" run "$QUERIES"

perf() {
  # shellcheck disable=SC2086
  dnsperf -s 127.0.0.1 -p "$PORT" -d "$1" -n 1 -q "$OUTSTANDING" -t 30 ${DNSPERF_ARGS:-} >"$WORK/perf.out" 2>&1 || true
  grep -E "Queries (completed|lost)" "$WORK/perf.out" | tr -s ' ' | tr '\n' ' '
  echo
}
echo "warm-up: $(perf "$WORK/warm.txt")"
callgrind_control -z "$VG" >/dev/null 2>&1
echo "measured: $(perf "$WORK/run.txt")"
sleep 1  # lets the log writer finish the lines of the last queries
callgrind_control -d "$VG" >/dev/null 2>&1
sleep 1

# One file per thread: the totals per thread (the log writer's and the deadline thread's own share
# shown apart), then the functions that cost the I/O thread the most.
dumps=$(ls "$WORK"/cg.out.*-* 2>/dev/null || true)
[ -n "$dumps" ] || { echo "no callgrind dump" >&2; exit 1; }
[ -z "${KEEP:-}" ] || { mkdir -p "$KEEP"; cp $dumps "$KEEP"/; }
total=0
for f in $dumps; do
  ir=$(awk '/^summary:/ {print $2}' "$f")
  [ "${ir:-0}" -gt 0 ] || continue
  total=$((total + ir))
  if grep -q "WriterLoop" "$f"; then who="log writer"; elif grep -q "DeadlineService" "$f" && ! grep -q "UdpLoop" "$f"; then who="deadline thread"; elif grep -q "UdpLoop" "$f"; then who="I/O thread"; else who="other"; fi
  echo "thread $(basename "$f"): $who Ir/query $((ir / QUERIES))"
  if [ "$who" = "I/O thread" ]; then io_dump=$f; fi
done
echo "Ir total $total; Ir per query $((total / QUERIES))"
# The I/O thread's costliest functions (its entry frames count its whole total and are left out).
[ -n "${io_dump:-}" ] || exit 0
callgrind_annotate --threshold=100 "$io_dump" 2>/dev/null | sed -n '/file:function/,$p' | grep -v '(100.0%)' |
  grep -v '_M_run()$' | head -n "$TOP" | cut -c1-200
