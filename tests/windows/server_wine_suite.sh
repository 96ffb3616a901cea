#!/usr/bin/env bash
# Runs the real 64-bit ombrix-dns.exe under 64-bit Wine (which every machine here can run), in one
# throwaway prefix, and checks every line it prints, its exit statuses and the files it leaves. Its
# upstreams are a knotd on loopback and, encrypted, unbound (DNS over TLS and over HTTPS) and the Go
# QUIC test server (DNS over QUIC and HTTP/3), whose test CA the prefix trusts through its ROOT store;
# it is queried with dig, and its control API with curl, from the Linux side. Nothing is sent to any
# address other than 127.0.0.1. Every case runs on 64-bit Wine only: the program is 64-bit.
#
#   server_wine_suite.sh <ombrix-dns.exe> <dir with the test helpers> <Linux ombrix-dns> <Go QUIC server>
#
# The Linux build of the same sources is the reference for the texts that both must print alike
# (usage, policy lines, the policy file); the Windows program must match it byte for byte, apart from
# Windows's CR LF line ends. Anything that goes wrong with Wine itself fails the suite.
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <ombrix-dns.exe> <helper dir> <Linux ombrix-dns> <Go QUIC server>" >&2
  exit 2
fi
EXE=$(realpath "$1")
HELPERS=$(realpath "$2")
LINUX=$(realpath "$3")
GOQUIC=$(realpath "$4")
HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source=tests/windows/wine_lib.sh
source "$HERE/wine_lib.sh"

die() {
  echo "FATAL: $*" >&2
  exit 1
}

for f in "$EXE" "$LINUX" "$GOQUIC" "$HELPERS/platform_probe.exe" "$HELPERS/tool_stand_in.exe" "$HELPERS/port_thief.exe" \
  "$HELPERS/add_root_cert.exe"; do
  [ -f "$f" ] || die "missing $f"
done
ensure_wine64 || die "wine64 is not installed"
for tool in dig kdig curl certtool python3 x86_64-w64-mingw32-objdump /usr/sbin/unbound; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-server-wine.XXXXXX")
use_prefix "$WORK/prefix"
KEEPER=
SERVER=
UNBOUND_PID=
GOQUIC_PID=
cleanup() {
  [ -n "$SERVER" ] && stop_server_now
  stop_peer "$UNBOUND_PID"
  stop_peer "$GOQUIC_PID"
  if [ -n "$KEEPER" ]; then
    kill "$KEEPER" 2>/dev/null
    wait "$KEEPER" 2>/dev/null
  fi
  stop_knotd
  stop_prefix
  rm -rf "$WORK"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------------
# The server as a background process

SERVER_OUT=
# start_server <name> <args after "start"...>: starts the server, its output in $WORK/<name>.out (and
# .err), and waits until its start report is complete and both listeners are up (or it has ended).
start_server() {
  local name=$1
  shift
  SERVER_OUT=$WORK/$name.out
  timeout 300 "$WINE64" "$EXE" start "$@" </dev/null >"$SERVER_OUT" 2>"$SERVER_OUT.err" &
  SERVER=$!
  local i
  for i in $(seq 600); do
    if grep -qs '^  policies: ' "$SERVER_OUT" && grep -qs 'DNS server(UDP) listening at' "$SERVER_OUT" &&
      grep -qs 'DNS server(TCP) listening at' "$SERVER_OUT"; then
      return 0
    fi
    kill -0 "$SERVER" 2>/dev/null || break
    sleep 0.1
  done
  fail "the server did not come up: $(tr -d '\r' <"$SERVER_OUT" | tail -5) $(head -c 500 "$SERVER_OUT.err")"
  return 1
}

# The Unix process that runs the Windows program: the one that `timeout` started (Wine execs in place).
server_process() { pgrep -P "$SERVER" | head -n 1; }

# ctrl_c_server: what Ctrl+C in the console does (Wine turns SIGINT into CTRL_C_EVENT); the server's exit
# status.
ctrl_c_server() {
  local pid
  pid=$(server_process)
  [ -n "$pid" ] && kill -INT "$pid"
  wait "$SERVER"
  local status=$?
  SERVER=
  return $status
}

stop_server_now() {
  kill "$SERVER" 2>/dev/null
  wait "$SERVER" 2>/dev/null
  SERVER=
}

# wait_server: the exit status of a server that is ending by itself (a stop request); 124 when it is
# still running after 30 s, and it is then ended.
wait_server() {
  local i
  for i in $(seq 300); do
    kill -0 "$SERVER" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SERVER" 2>/dev/null; then
    stop_server_now
    return 124
  fi
  wait "$SERVER"
  local status=$?
  SERVER=
  return $status
}

# stop_peer <pid>: ends a test peer that this script started.
stop_peer() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# expect_control <what> <status> <content type> <body> <path> [curl args...]: the control API's reply
# to curl from the Linux side, exactly: its status, its content type and its body (one line).
expect_control() {
  local what=$1 status=$2 type=$3 body=$4 path=$5
  shift 5
  curl -sS --max-time 10 -o "$WORK/control.body" -w '%{http_code} %{content_type}\n' "$@" \
    "http://127.0.0.1:$CONTROL_PORT$path" >"$WORK/control.head" 2>&1
  printf '%s %s\n' "$status" "$type" >"$WORK/expected.txt"
  printf '%s\n' "$body" >>"$WORK/expected.txt"
  cat "$WORK/control.head" "$WORK/control.body" >"$WORK/control.txt" 2>/dev/null
  diff -u "$WORK/expected.txt" "$WORK/control.txt" >"$WORK/control.diff" ||
    fail "$what: the control API answered otherwise: $(cat "$WORK/control.diff")"
}

# dig_status <port> <args...>: the response code that dig reports.
dig_status() {
  local port=$1
  shift
  dig @127.0.0.1 -p "$port" +tries=1 +time=5 "$@" 2>&1 | sed -n 's/.*status: \([A-Z]*\),.*/\1/p'
}

# The start report and shutdown lines of a flags configuration, in place of the log lines.
# report <listen> <mode> <nameservers> [system DNS line]
report() {
  local listen=$1 mode=$2 count=$3 system=${4:-}
  [ -n "$system" ] && echo "No upstream specified, using system DNS: $system"
  echo "ombrix-dns 1.0.0 started on $listen"
  echo "  mode: passthrough (system DNS)"
  echo "  enhanced-mode: $mode"
  [ "$mode" = fake-ip ] && echo "  fake-ip-range: 198.18.0.1/16"
  echo "  nameservers: $count"
  echo "  policies: 0 (persistent: 0)"
}

# The server's output without its log lines (their times differ from run to run).
without_log_lines() { grep -v '^time="' "$1"; }

# dig_answer <port> <args...>: the answer section in dig's short-line form, from the Linux side.
dig_answer() {
  local port=$1
  shift
  dig @127.0.0.1 -p "$port" +tries=1 +time=5 +noall +answer "$@" 2>&1 | sed 's/[[:space:]]\+/ /g'
}

# expect_answer <what> <expected> <port> <dig args...>
expect_answer() {
  local what=$1 expected=$2 port=$3
  shift 3
  local got
  got=$(dig_answer "$port" "$@")
  [ "$got" = "$expected" ] || fail "$what: dig $* answered '$got', expected '$expected'"
}

# ---------------------------------------------------------------------------------------------------
# The prefix, a loopback upstream, and the Linux reference

echo "creating Wine prefix in $WINEPREFIX"
init_prefix || die "the Wine prefix could not be made"
# One long-lived process keeps the prefix's server up between the calls.
timeout 900 "$WINE64" "$HELPERS/platform_probe.exe" sleep 900 </dev/null >"$WORK/keeper.log" 2>&1 &
KEEPER=$!

WINDOWS_USER=$(id -un)
APPDATA_DIR=$WINEPREFIX/drive_c/users/$WINDOWS_USER/AppData/Roaming
[ -d "$APPDATA_DIR" ] || die "the prefix has no $APPDATA_DIR"
SYSTEM32=$WINEPREFIX/drive_c/windows/system32

# 30 TXT records of 40 characters: over 512 bytes, so truncated over UDP without EDNS.
mapfile -t big_txt < <(for i in $(seq 30); do printf 'big TXT "%02d34567890123456789012345678901234567890"\n' "$i"; done)
start_knotd "$WORK/knot" a.test 192.0.2.1 < <(test_zone "b A 192.0.2.2" "c A 192.0.2.3" "d A 192.0.2.4" \
  "${big_txt[@]}") || die "knotd did not start"
UPSTREAM=udp://127.0.0.1:$KNOTD_PORT

# ---------------------------------------------------------------------------------------------------
# Cases

begin_case "one 64-bit program that needs only Windows's own DLLs"
objdump_out=$WORK/objdump.txt
x86_64-w64-mingw32-objdump -p "$EXE" >"$objdump_out" 2>&1 || fail "objdump cannot read the program"
grep -q 'file format pei-x86-64' "$objdump_out" || fail "not a 64-bit PE"
dlls=$(sed -n 's/^\tDLL Name: //p' "$objdump_out" | tr '[:lower:]' '[:upper:]' | sort | tr '\n' ' ')
echo "    imports: $dlls"
echo "    size: $(stat -c %s "$EXE") bytes"
for dll in $dlls; do
  case $dll in
    ADVAPI32.DLL | BCRYPT.DLL | CRYPT32.DLL | IPHLPAPI.DLL | KERNEL32.DLL | MSVCRT.DLL | MSWSOCK.DLL | \
      NCRYPT.DLL | SHELL32.DLL | USER32.DLL | WS2_32.DLL) ;;
    *) fail "imports $dll, which Windows does not ship" ;;
  esac
done
end_case

begin_case "version, help and an unknown command"
wine_to "$WORK/version.out" 60 "$EXE" version
check_status $? 0 version "$WORK/version.out"
echo "ombrix-dns 1.0.0" >"$WORK/expected.txt"
check_lines "$WORK/version.out" "$WORK/expected.txt" "version"
[ -s "$WORK/version.out.err" ] && fail "version wrote to standard error"
# The usage text, with its status, as the Linux build prints it for the same command line: on
# standard output when asked for, on standard error after a mistake.
for args in help -h --help "" Start "policy -h"; do
  # shellcheck disable=SC2086 # the words are the arguments
  "$LINUX" $args </dev/null >"$WORK/linux.out" 2>"$WORK/linux.err"
  linux_status=$?
  # shellcheck disable=SC2086
  wine_to "$WORK/usage.out" 60 "$EXE" $args
  check_status $? "$linux_status" "'$args'" "$WORK/usage.out"
  check_lines "$WORK/usage.out" "$WORK/linux.out" "the output of '$args'"
  check_lines "$WORK/usage.out.err" "$WORK/linux.err" "the error output of '$args'"
  case $args in
    help) grep -qx 'ombrix-dns 1.0.0 - Standalone DNS proxy server' "$WORK/linux.out" || fail "help: no usage header" ;;
    Start) head -n 1 "$WORK/linux.err" | grep -qx 'Unknown command: Start' || fail "the reference did not refuse Start" ;;
    "policy -h") grep -q '^Usage: ombrix-dns policy ' "$WORK/linux.out" || fail "policy -h: no policy usage" ;;
  esac
done
end_case

begin_case "policy add, list and remove keep %AppData%\\ombrix-dns\\policy.json"
POLICY_FILE=$APPDATA_DIR/ombrix-dns/policy.json
LINUX_POLICY=$WORK/linux-policy.json
# same_as_linux <status> <args...>: the Windows program on its default file and the Linux build on a
# file of its own print the same lines, end with the same status, and leave the same file.
same_as_linux() {
  local want=$1
  shift
  "$LINUX" --policy-file "$LINUX_POLICY" "$@" </dev/null >"$WORK/linux.out" 2>"$WORK/linux.err"
  local linux_status=$?
  wine_to "$WORK/policy.out" 60 "$EXE" "$@"
  local status=$?
  [ "$linux_status" -eq "$want" ] || fail "the reference: policy $* exited with $linux_status"
  check_status "$status" "$want" "policy $*" "$WORK/policy.out"
  check_lines "$WORK/policy.out" "$WORK/linux.out" "the output of 'policy $*'"
  check_lines "$WORK/policy.out.err" "$WORK/linux.err" "the error output of 'policy $*'"
  if [ -f "$LINUX_POLICY" ]; then
    cmp -s "$POLICY_FILE" "$LINUX_POLICY" || fail "after 'policy $*' the policy file differs: $(cat "$POLICY_FILE")"
  fi
}
same_as_linux 0 policy list
grep -qx 'No policies configured' "$WORK/linux.out" || fail "an empty list is not reported as such"
same_as_linux 0 policy add example.com tls://8.8.8.8:853 1.1.1.1
grep -qx 'Added policy: example.com -> tls://8.8.8.8:853, 1.1.1.1' "$WORK/linux.out" || fail "no add line"
[ -f "$POLICY_FILE" ] || fail "no policy file in %AppData%"
same_as_linux 0 policy add '*.corp.test' "$UPSTREAM"
# Entries that a start would leave out are refused, in the same words, and not stored.
same_as_linux 1 policy add 'h*.lab.test' "$UPSTREAM"
grep -q '^Error: invalid domain "+.h\*.lab.test": ' "$WORK/linux.err" || fail "h*.lab.test was not refused"
same_as_linux 1 policy add x.test ftp://127.0.0.1
same_as_linux 1 policy add x.test 127.0.0.1:5353
grep -qx '  did you mean udp://127.0.0.1:5353?' "$WORK/linux.err" || fail "no hint for a missing scheme"
same_as_linux 0 policy ls
[ "$(wc -l <"$WORK/policy.out")" -eq 2 ] || fail "the list has not two lines"
same_as_linux 0 policy remove example.com
same_as_linux 1 policy rm example.com
grep -qx 'Domain "example.com" not found' "$WORK/linux.err" || fail "no not-found line"
same_as_linux 0 policy list
# Another file, named with a Windows path, leaves the default file alone.
before=$(cat "$POLICY_FILE")
wine_to "$WORK/other.out" 60 "$EXE" --policy-file "$(winpath "$WORK/other.json")" policy add other.test "$UPSTREAM"
check_status $? 0 "policy add with --policy-file" "$WORK/other.out"
grep -q '"domain": "+.other.test"' "$WORK/other.json" 2>/dev/null || fail "--policy-file did not write $WORK/other.json"
[ "$(cat "$POLICY_FILE")" = "$before" ] || fail "--policy-file changed the default file"
# The server started below reads no stored policy.
wine_to "$WORK/rm.out" 60 "$EXE" policy remove '*.corp.test'
check_status $? 0 "policy remove" "$WORK/rm.out"
end_case

SERVER_PORT=$(free_loopback_port)
CONTROL_PORT=$(free_loopback_port)
LISTEN=127.0.0.1:$SERVER_PORT

begin_case "start in fake-ip mode: fake addresses over UDP and TCP, knotd's other answers"
if start_server fakeip -u "$UPSTREAM" -l "$LISTEN" --control-port "$CONTROL_PORT"; then
  # The first names asked get the pool's first addresses, over either transport alike.
  expect_answer "UDP" "a.test. 1 IN A 198.18.0.4" "$SERVER_PORT" a.test A
  expect_answer "TCP, same name" "a.test. 1 IN A 198.18.0.4" "$SERVER_PORT" +tcp a.test A
  expect_answer "TCP, new name" "b.test. 1 IN A 198.18.0.5" "$SERVER_PORT" +tcp b.test A
  expect_answer "UDP, that name" "b.test. 1 IN A 198.18.0.5" "$SERVER_PORT" b.test A
  # AAAA is answered empty without --ipv6; other types come from knotd.
  expect_answer "AAAA" "" "$SERVER_PORT" a.test AAAA
  dig @127.0.0.1 -p "$SERVER_PORT" +tries=1 +time=5 a.test AAAA >"$WORK/aaaa.txt" 2>&1
  grep -q 'status: NOERROR' "$WORK/aaaa.txt" || fail "AAAA: $(cat "$WORK/aaaa.txt")"
  dig @127.0.0.1 -p "$SERVER_PORT" +tries=1 +time=5 +tcp test SOA >"$WORK/soa.txt" 2>&1
  grep -q $'^test\.\t.*IN\tSOA\tns\.test\. hostmaster\.test\. 1 3600 600 86400 60$' "$WORK/soa.txt" ||
    fail "SOA over TCP: $(cat "$WORK/soa.txt")"
  ctrl_c_server
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
  { report "$LISTEN" fake-ip 1; echo; echo "Shutting down..."; } >"$WORK/expected.txt"
  without_log_lines "$SERVER_OUT" >"$WORK/report.out"
  check_lines "$WORK/report.out" "$WORK/expected.txt" "the start report and shutdown"
  grep -q "DNS server(UDP) listening at: $LISTEN" "$SERVER_OUT" || fail "no UDP listening line"
  grep -q "DNS server(TCP) listening at: $LISTEN" "$SERVER_OUT" || fail "no TCP listening line"
  grep -q 'msg="\[DNS\] a.test -> fake-ip 198.18.0.4"' "$SERVER_OUT" || fail "no fake-ip log line"
  # The address and interface change notifications registered.
  if grep -q 'Network changes are not watched' "$SERVER_OUT"; then
    fail "network watch: $(grep 'Network changes are not watched' "$SERVER_OUT")"
  fi
fi
end_case

begin_case "start in normal mode: knotd's answers over UDP and TCP, truncation over UDP only"
if start_server normal -u "$UPSTREAM" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal; then
  expect_answer "UDP" "a.test. 3600 IN A 192.0.2.1" "$SERVER_PORT" a.test A
  expect_answer "TCP" "b.test. 3600 IN A 192.0.2.2" "$SERVER_PORT" +tcp b.test A
  dig @127.0.0.1 -p "$SERVER_PORT" +tries=1 +time=5 nx.test A >"$WORK/nx.txt" 2>&1
  grep -q 'status: NXDOMAIN' "$WORK/nx.txt" || fail "nx.test: $(cat "$WORK/nx.txt")"
  # 30 TXT records do not fit into 512 bytes: cut with TC over UDP, whole over TCP.
  dig @127.0.0.1 -p "$SERVER_PORT" +tries=1 +time=5 +noedns +ignore big.test TXT >"$WORK/big-udp.txt" 2>&1
  grep -Eq 'flags:[a-z ]* tc[ ;]' "$WORK/big-udp.txt" || fail "no TC over UDP: $(head -8 "$WORK/big-udp.txt")"
  [ "$(dig_answer "$SERVER_PORT" +tcp big.test TXT | grep -c ' IN TXT ')" -eq 30 ] || fail "not 30 TXT over TCP"
  ctrl_c_server
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
  { report "$LISTEN" normal 1; echo; echo "Shutting down..."; } >"$WORK/expected.txt"
  without_log_lines "$SERVER_OUT" >"$WORK/report.out"
  check_lines "$WORK/report.out" "$WORK/expected.txt" "the start report and shutdown"
fi
end_case

begin_case "the UDP listener: clients that went away, and no other program on its port"
if start_server pitfalls -u "$UPSTREAM" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal; then
  # Each reply reaches a closed port; Windows would report that to the listener's next receive.
  python3 - "$SERVER_PORT" <<'EOF'
import socket, struct, sys, time
port = int(sys.argv[1])
for i in range(40):
    q = struct.pack(">HHHHHH", i, 0x0100, 1, 0, 0, 0) + b"\x01c\x04test\x00" + struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(q, ("127.0.0.1", port))
    s.close()
time.sleep(0.5)
EOF
  expect_answer "UDP after them" "d.test. 3600 IN A 192.0.2.4" "$SERVER_PORT" d.test A
  # Their name was answered and cached meanwhile (its TTL counts down from 3600).
  cached=$(dig_answer "$SERVER_PORT" c.test A)
  grep -Eqx 'c\.test\. 3(5[0-9][0-9]|600) IN A 192\.0\.2\.3' <<<"$cached" ||
    fail "c.test was not answered from the cache: '$cached'"
  # With SO_REUSEADDR another program could bind the port as well and receive part of the queries.
  wine_to "$WORK/thief.out" 60 "$HELPERS/port_thief.exe" "$SERVER_PORT"
  check_status $? 0 port_thief "$WORK/thief.out"
  printf 'udp: error 10013\ntcp: error 10013\n' >"$WORK/expected.txt"
  check_lines "$WORK/thief.out" "$WORK/expected.txt" "binding the server's port"
  ctrl_c_server
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
fi
end_case

# --daemon's PID file, under %AppData% as the program names it and as Linux sees it.
PID_FILE=$APPDATA_DIR/ombrix-dns/ombrix-dns.pid
PID_FILE_WIN="C:\\users\\$WINDOWS_USER\\AppData\\Roaming\\ombrix-dns\\ombrix-dns.pid"

# check_pid_file: the PID file holds a process id in decimal without a line end; sets PID.
check_pid_file() {
  PID=
  [ -f "$PID_FILE" ] || {
    fail "no PID file at $PID_FILE"
    return 1
  }
  PID=$(cat "$PID_FILE")
  if ! [[ $PID =~ ^[1-9][0-9]*$ ]] || [ "$(wc -c <"$PID_FILE")" -ne ${#PID} ]; then
    fail "the PID file holds '$(cat -A "$PID_FILE")'"
  fi
}

begin_case "control API: status, a policy in force at once, stop; the PID file of --daemon"
if start_server control -u "$UPSTREAM" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal --daemon; then
  check_pid_file
  expect_control "status" 200 application/json "{\"pid\":$PID,\"policies\":0,\"status\":\"running\"}" /api/status
  expect_control "status by POST" 200 application/json "{\"pid\":$PID,\"policies\":0,\"status\":\"running\"}" \
    /api/status -X POST
  # A policy added here is written to %AppData% and routes its domain at once, on the same listeners.
  expect_answer "before the policy" "b.test. 3600 IN A 192.0.2.2" "$SERVER_PORT" b.test A
  expect_control "add" 200 application/json '{"domain":"+.b.test","status":"ok"}' /api/policy/add \
    -X POST -H 'Content-Type: application/json' -d '{"domain":"b.test","nameservers":["rcode://refused"]}'
  [ "$(dig_status "$SERVER_PORT" b.test A)" = REFUSED ] || fail "b.test is not refused after the add"
  [ "$(dig_status "$SERVER_PORT" +tcp www.b.test A)" = REFUSED ] || fail "www.b.test is not refused over TCP"
  expect_answer "another name" "a.test. 3600 IN A 192.0.2.1" "$SERVER_PORT" a.test A
  grep -q '"domain": "+.b.test"' "$POLICY_FILE" || fail "the policy file lacks the added policy: $(cat "$POLICY_FILE")"
  expect_control "status after the add" 200 application/json "{\"pid\":$PID,\"policies\":1,\"status\":\"running\"}" \
    /api/status
  expect_control "remove" 200 application/json '{"status":"ok"}' /api/policy/remove -X POST \
    -H 'Content-Type: application/json' -d '{"domain":"b.test"}'
  expect_answer "after the remove" "b.test. 3600 IN A 192.0.2.2" "$SERVER_PORT" b.test A
  expect_control "stop by GET" 405 'text/plain; charset=utf-8' 'POST required' /api/stop
  expect_control "stop" 200 application/json '{"status":"shutting down"}' /api/stop -X POST \
    -H 'Content-Type: application/json'
  wait_server
  check_status $? 0 "the server after /api/stop" "$SERVER_OUT"
  { echo "PID file: $PID_FILE_WIN"; report "$LISTEN" normal 1; echo "DNS chain rebuilt: 1 policies loaded"
    echo "DNS chain rebuilt: 0 policies loaded"; echo "Shutdown requested via API..."; } >"$WORK/expected.txt"
  without_log_lines "$SERVER_OUT" >"$WORK/report.out"
  check_lines "$WORK/report.out" "$WORK/expected.txt" "the server's output"
  [ -s "$SERVER_OUT.err" ] && fail "the server wrote to standard error: $(head -c 300 "$SERVER_OUT.err")"
  [ -e "$PID_FILE" ] && fail "the PID file is still there after the stop"
fi
end_case

begin_case "stop: through the control port, else the PID file; Ctrl+C removes the PID file"
# No server and no PID file.
wine_to "$WORK/stop.out" 60 "$EXE" stop --control-port "$CONTROL_PORT"
check_status $? 1 "stop without a server" "$WORK/stop.out"
echo "No running instance found (PID file: $PID_FILE_WIN)" >"$WORK/expected.txt"
check_lines "$WORK/stop.out.err" "$WORK/expected.txt" "stop without a server"
[ -s "$WORK/stop.out" ] && fail "stop without a server wrote to standard output"
if start_server stop-api -u "$UPSTREAM" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal --daemon; then
  check_pid_file
  wine_to "$WORK/stop.out" 60 "$EXE" stop --control-port "$CONTROL_PORT"
  check_status $? 0 "stop" "$WORK/stop.out"
  # The reply ends with its own line end; stop adds one more.
  printf '%s\n\n' '{"status":"shutting down"}' >"$WORK/expected.txt"
  check_lines "$WORK/stop.out" "$WORK/expected.txt" "stop"
  [ -s "$WORK/stop.out.err" ] && fail "stop wrote to standard error: $(cat "$WORK/stop.out.err")"
  wait_server
  check_status $? 0 "the server after stop" "$SERVER_OUT"
  [ "$(tr -d '\r' <"$SERVER_OUT" | tail -n 1)" = "Shutdown requested via API..." ] ||
    fail "the server did not end with the API's shutdown line: $(tr -d '\r' <"$SERVER_OUT" | tail -n 2)"
  [ -e "$PID_FILE" ] && fail "the PID file is still there after stop"
fi
# Nothing answers on the port named: stop reads the PID file, which names a running ombrix-dns. Windows
# cannot ask a process to terminate, so the server runs on and stop says why.
UNUSED_PORT=$(free_loopback_port)
if start_server stop-pid -u "$UPSTREAM" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal --daemon; then
  check_pid_file
  wine_to "$WORK/stop.out" 60 "$EXE" stop --control-port "$UNUSED_PORT"
  check_status $? 1 "stop by the PID file" "$WORK/stop.out"
  echo "Error stopping process $PID: not supported by windows" >"$WORK/expected.txt"
  check_lines "$WORK/stop.out.err" "$WORK/expected.txt" "stop by the PID file"
  expect_answer "the server after that stop" "a.test. 3600 IN A 192.0.2.1" "$SERVER_PORT" a.test A
  ctrl_c_server
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
  { echo "PID file: $PID_FILE_WIN"; report "$LISTEN" normal 1; echo; echo "Shutting down..."; } >"$WORK/expected.txt"
  without_log_lines "$SERVER_OUT" >"$WORK/report.out"
  check_lines "$WORK/report.out" "$WORK/expected.txt" "the server's output"
  [ -e "$PID_FILE" ] && fail "the PID file is still there after Ctrl+C"
fi
end_case

begin_case "a policy changed by the policy command applies to the running server at once"
# wait_output_lines <count> <text>: waits (20 s at most) until the server's output holds <count> lines
# with <text>.
wait_output_lines() {
  local i
  for i in $(seq 200); do
    [ "$(grep -c -- "$2" "$SERVER_OUT")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
if start_server policy-watch -u "$UPSTREAM" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal; then
  # The command writes %AppData%\ombrix-dns\policy.json through a temporary file and a rename.
  wine_to "$WORK/watch-add.out" 60 "$EXE" policy add b.test rcode://refused
  check_status $? 0 "policy add while the server runs" "$WORK/watch-add.out"
  wait_output_lines 1 'DNS chain rebuilt: 1 policies loaded' || fail "no rebuild after the policy command's add"
  [ "$(dig_status "$SERVER_PORT" b.test A)" = REFUSED ] || fail "b.test is not refused after the policy command"
  curl -sS --max-time 10 "http://127.0.0.1:$CONTROL_PORT/api/status" | grep -q '"policies":1,' ||
    fail "status does not count the command's policy"
  expect_control "list after the command" 200 application/json \
    '[{"domain":"+.b.test","nameservers":["rcode://refused"]}]' /api/policy/list
  # A change through the API rebuilds once: the file it writes reads back as no change.
  expect_control "add" 200 application/json '{"domain":"+.c.test","status":"ok"}' /api/policy/add \
    -X POST -H 'Content-Type: application/json' -d '{"domain":"c.test","nameservers":["rcode://refused"]}'
  wine_to "$WORK/watch-rm.out" 60 "$EXE" policy rm b.test
  check_status $? 0 "policy rm while the server runs" "$WORK/watch-rm.out"
  wait_output_lines 3 'DNS chain rebuilt: ' || fail "no rebuild after the policy command's remove"
  expect_answer "after the command's remove" "b.test. 3600 IN A 192.0.2.2" "$SERVER_PORT" b.test A
  ctrl_c_server
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
  [ "$(grep -c 'Policy file changed: ' "$SERVER_OUT")" -eq 2 ] ||
    fail "not two 'Policy file changed' lines: $(grep 'Policy file changed' "$SERVER_OUT")"
  { report "$LISTEN" normal 1; echo "DNS chain rebuilt: 1 policies loaded"; echo "DNS chain rebuilt: 2 policies loaded"
    echo "DNS chain rebuilt: 1 policies loaded"; echo; echo "Shutting down..."; } >"$WORK/expected.txt"
  without_log_lines "$SERVER_OUT" >"$WORK/report.out"
  check_lines "$WORK/report.out" "$WORK/expected.txt" "the server's output"
  wine_to "$WORK/rm.out" 60 "$EXE" policy remove c.test
  check_status $? 0 "policy remove" "$WORK/rm.out"
fi
end_case

begin_case "DNS port taken: the start fails before its report and its control API"
# knotd holds the port over UDP and TCP.
timeout 120 "$WINE64" "$EXE" start -u "$UPSTREAM" -l "127.0.0.1:$KNOTD_PORT" --control-port "$CONTROL_PORT" \
  --mode normal </dev/null >"$WORK/port-taken.out" 2>"$WORK/port-taken.out.err"
check_status $? 1 "start on a port in use" "$WORK/port-taken.out"
tr -d '\r' <"$WORK/port-taken.out.err" >"$WORK/port-taken.err"
[ "$(wc -l <"$WORK/port-taken.err")" -eq 1 ] || fail "not one error line: $(cat "$WORK/port-taken.err")"
grep -q "^Error: cannot listen on 127.0.0.1:$KNOTD_PORT: listen udp 127.0.0.1:$KNOTD_PORT: bind: " \
  "$WORK/port-taken.err" || fail "the error line: $(cat "$WORK/port-taken.err")"
grep -q 'started on' "$WORK/port-taken.out" && fail "a start report was printed"
end_case

begin_case "control port taken: DNS is served all the same, the error is reported, Ctrl+C stops"
# knotd holds its port over TCP.
if start_server control-taken -u "$UPSTREAM" -l "$LISTEN" --control-port "$KNOTD_PORT" --mode normal; then
  expect_answer "UDP" "a.test. 3600 IN A 192.0.2.1" "$SERVER_PORT" a.test A
  ctrl_c_server
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
  # Wine has no text for WSAEADDRINUSE (10048); Windows's own would stand in its place.
  echo "Control API error: listen tcp 127.0.0.1:$KNOTD_PORT: bind: error 10048" >"$WORK/expected.txt"
  check_lines "$SERVER_OUT.err" "$WORK/expected.txt" "the error output"
  { report "$LISTEN" normal 1; echo; echo "Shutting down..."; } >"$WORK/expected.txt"
  without_log_lines "$SERVER_OUT" >"$WORK/report.out"
  check_lines "$WORK/report.out" "$WORK/expected.txt" "the start report and shutdown"
fi
end_case

# The tools that the system DNS detection runs, in the prefix's system folder: Wine's own PowerShell is
# a stub that prints nothing, and Wine has no nslookup.
POWERSHELL=$SYSTEM32/WindowsPowerShell/v1.0/powershell.exe
NSLOOKUP=$SYSTEM32/nslookup.exe
[ -f "$POWERSHELL" ] && cp "$POWERSHELL" "$WORK/wine-powershell.exe"
# shellcheck disable=SC2016 # PowerShell's own $_
DNS_SCRIPT='(Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object {$_.ServerAddresses}).ServerAddresses'

# detect_case <name> <expected list>: the server started without an upstream names the detected
# servers; it is stopped at once, before anything asks it a question (they are no loopback addresses).
detect_case() {
  local name=$1 expected=$2
  if start_server "$name" -l "$LISTEN" --control-port "$CONTROL_PORT"; then
    ctrl_c_server
    check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
    local count
    count=$(tr ',' '\n' <<<"$expected" | wc -l)
    { report "$LISTEN" fake-ip "$count" "$expected"; echo; echo "Shutting down..."; } >"$WORK/expected.txt"
    without_log_lines "$SERVER_OUT" >"$WORK/report.out"
    check_lines "$WORK/report.out" "$WORK/expected.txt" "the start report"
  fi
}

# stand_in <path> <exit status> <output lines...>: a tool that prints the lines (CR LF) and exits.
stand_in() {
  local path=$1 status=$2
  shift 2
  mkdir -p "$(dirname "$path")"
  cp "$HELPERS/tool_stand_in.exe" "$path"
  { printf '%s\r\n' "$status"; printf '%s\r\n' "$@"; } >"${path%.exe}.txt"
  rm -f "${path%.exe}.args"
}

begin_case "system DNS: PowerShell's first usable IPv4 server"
stand_in "$POWERSHELL" 0 127.0.0.1 fe80::1 192.0.2.53 192.0.2.54
stand_in "$NSLOOKUP" 0 "Server:  router" "Address:  192.0.2.99"
detect_case detect-powershell 192.0.2.53
printf '%s\n' -NoProfile -Command "$DNS_SCRIPT" >"$WORK/expected.txt"
cmp -s "$WORK/expected.txt" "${POWERSHELL%.exe}.args" ||
  fail "PowerShell was given: $(cat "${POWERSHELL%.exe}.args" 2>/dev/null)"
[ -f "${NSLOOKUP%.exe}.args" ] && fail "nslookup ran although PowerShell answered"
end_case

begin_case "system DNS: nslookup when PowerShell fails, gives nothing usable, or is missing"
for powershell in fails loopback missing; do
  case $powershell in
    fails) stand_in "$POWERSHELL" 1 192.0.2.53 ;;
    loopback) stand_in "$POWERSHELL" 0 127.0.0.1 "::1" ;;
    missing) rm -f "$POWERSHELL" ;;
  esac
  stand_in "$NSLOOKUP" 0 "Server:  UnKnown" "Address:  fe80::1" "" "Name:    localhost" "Address:  192.0.2.99"
  detect_case "detect-$powershell" 192.0.2.99
  printf '%s\n' 127.0.0.1 >"$WORK/expected.txt"
  cmp -s "$WORK/expected.txt" "${NSLOOKUP%.exe}.args" ||
    fail "with PowerShell $powershell, nslookup was given: $(cat "${NSLOOKUP%.exe}.args" 2>/dev/null)"
done
end_case

begin_case "system DNS: the built-in pair when neither tool answers"
rm -f "$POWERSHELL"
stand_in "$NSLOOKUP" 1 "Address:  192.0.2.99"
detect_case detect-none "8.8.8.8, 1.1.1.1"
rm -f "$NSLOOKUP" "${NSLOOKUP%.exe}.txt"
# Wine's own tools as they come: the stub PowerShell prints nothing, and there is no nslookup.
[ -f "$WORK/wine-powershell.exe" ] && cp "$WORK/wine-powershell.exe" "$POWERSHELL"
detect_case detect-wine "8.8.8.8, 1.1.1.1"
end_case

begin_case "firewall: PowerShell's lines and status; failing or absent, the error and the hint"
# A copy of the program in a folder whose name has a quote: the path and the rule name both stand in
# single quotes in the script, and PowerShell must get it unchanged, line ends and all.
mkdir -p "$WORK/it's here"
cp "$EXE" "$WORK/it's here/ombrix-dns.exe"
QUOTED_EXE="$WORK/it's here/ombrix-dns.exe"
program=$(winpath "$QUOTED_EXE")
program=${program//\'/\'\'}
{
  printf '%s\n' -NoProfile -Command ""
  printf '%s\n' "\$rule = Get-NetFirewallRule -DisplayName 'Bob''s DNS' -ErrorAction SilentlyContinue" \
    "if (\$rule) {" "    Write-Output 'Rule already exists, updating...'" \
    "    Set-NetFirewallRule -DisplayName 'Bob''s DNS' -Program '$program'" "} else {" \
    "    New-NetFirewallRule -DisplayName 'Bob''s DNS' -Direction Inbound -Action Allow -Program '$program' -Protocol Any -Enabled True" \
    "    Write-Output 'Firewall rule added successfully'" "}" ""
} >"$WORK/firewall-args.txt"
# firewall_run <status> <stdout lines file> <stderr lines file>: `firewall --name "Bob's DNS"`.
firewall_run() {
  wine_to "$WORK/firewall.out" 60 "$QUOTED_EXE" firewall --name "Bob's DNS"
  check_status $? "$1" firewall "$WORK/firewall.out"
  check_lines "$WORK/firewall.out" "$2" "firewall's output"
  check_lines "$WORK/firewall.out.err" "$3" "firewall's error output"
}
stand_in "$POWERSHELL" 0 "Firewall rule added successfully"
echo "Firewall rule added successfully" >"$WORK/expected.txt"
firewall_run 0 "$WORK/expected.txt" /dev/null
cmp -s "$WORK/firewall-args.txt" "${POWERSHELL%.exe}.args" ||
  fail "PowerShell was given: $(diff "$WORK/firewall-args.txt" "${POWERSHELL%.exe}.args")"
# Without administrator rights PowerShell fails with its own message.
stand_in "$POWERSHELL" 1 "New-NetFirewallRule : Access is denied."
printf '%s\n' "New-NetFirewallRule : Access is denied." "Hint: Run this command as Administrator" >"$WORK/expected.txt"
echo "Error: exit status 1" >"$WORK/expected-err.txt"
firewall_run 1 "$WORK/expected.txt" "$WORK/expected-err.txt"
rm -f "$POWERSHELL" "${POWERSHELL%.exe}.txt" "${POWERSHELL%.exe}.args"
echo "Hint: Run this command as Administrator" >"$WORK/expected.txt"
echo 'Error: exec: "powershell": executable file not found in %PATH%' >"$WORK/expected-err.txt"
firewall_run 1 "$WORK/expected.txt" "$WORK/expected-err.txt"
[ -f "$WORK/wine-powershell.exe" ] && cp "$WORK/wine-powershell.exe" "$POWERSHELL"
rm -rf "$WORK/it's here"
end_case

begin_case "platform: what a process id names, for a stale PID file"
cp "$HELPERS/platform_probe.exe" "$WORK/other_program.exe"
cp "$HELPERS/platform_probe.exe" "$WORK/PLATFORM_Probe.exe"
wine_to "$WORK/image.out" 120 "$HELPERS/platform_probe.exe" image "$(winpath "$WORK/other_program.exe")" \
  "$(winpath "$WORK/PLATFORM_Probe.exe")"
check_status $? 0 "platform_probe image" "$WORK/image.out"
printf '%s\n' "self: same program" "copy of this program: same program" "other program: another program" \
  "name in other case: same program" "ended: no such process" "unused id: no such process" >"$WORK/expected.txt"
check_lines "$WORK/image.out" "$WORK/expected.txt" "the image checks"
end_case

begin_case "platform: a program run with its output captured gets its arguments unchanged"
mkdir -p "$WORK/tools"
stand_in "$WORK/tools/echo_args.exe" 7 "first line" "second line"
# shellcheck disable=SC1003,SC2016 # backslashes and $ are the point
tricky=('two words' '"quoted"' 'trailing\' 'back\"slash' '' 'tab	in' '$_.{x} | y')
WINEPATH=$(winpath "$WORK/tools") wine_to "$WORK/run.out" 60 "$HELPERS/platform_probe.exe" run echo_args "${tricky[@]}"
check_status $? 0 "platform_probe run" "$WORK/run.out"
printf '%s\n' "exit 7" "first line" "second line" >"$WORK/expected.txt"
diff -u "$WORK/expected.txt" <(tr -d '\r' <"$WORK/run.out") >"$WORK/run.diff" || fail "$(cat "$WORK/run.diff")"
printf '%s\n' "${tricky[@]}" >"$WORK/expected.txt"
cmp -s "$WORK/expected.txt" "$WORK/tools/echo_args.args" ||
  fail "the program was given: $(cat -A "$WORK/tools/echo_args.args" 2>/dev/null)"
wine_to "$WORK/missing.out" 60 "$HELPERS/platform_probe.exe" run no-such-tool
echo 'error exec: "no-such-tool": executable file not found in %PATH%' >"$WORK/expected.txt"
check_lines "$WORK/missing.out" "$WORK/expected.txt" "a program that is not there"
end_case

# ---------------------------------------------------------------------------------------------------
# Encrypted upstreams: a test CA made here, unbound (DNS over TLS, and over HTTPS with HTTP/2) and the
# Go QUIC test server (DNS over QUIC, and over HTTPS with HTTP/3, forwarding to knotd) with a
# certificate from it. The program trusts the CA only once it is in the prefix's ROOT store.

CA_DIR=$WORK/ca
# make_test_ca: the CA (ca.pem) and a server certificate for 127.0.0.1 and localhost (server.pem and
# server.key), made with certtool.
make_test_ca() {
  mkdir -p "$CA_DIR" || return 1
  printf '%s\n' 'cn = "ombrix-dns Wine test CA"' ca cert_signing_key crl_signing_key 'expiration_days = 30' \
    >"$CA_DIR/ca.tmpl"
  printf '%s\n' 'cn = "localhost"' 'dns_name = "localhost"' 'ip_address = "127.0.0.1"' tls_www_server \
    signing_key encryption_key 'expiration_days = 30' >"$CA_DIR/server.tmpl"
  {
    certtool --generate-privkey --key-type=ecdsa --outfile "$CA_DIR/ca.key" &&
      certtool --generate-self-signed --load-privkey "$CA_DIR/ca.key" --template "$CA_DIR/ca.tmpl" \
        --outfile "$CA_DIR/ca.pem" &&
      certtool --generate-privkey --key-type=ecdsa --outfile "$CA_DIR/server.key" &&
      certtool --generate-certificate --load-privkey "$CA_DIR/server.key" --load-ca-certificate "$CA_DIR/ca.pem" \
        --load-ca-privkey "$CA_DIR/ca.key" --template "$CA_DIR/server.tmpl" --outfile "$CA_DIR/server.pem"
  } </dev/null >"$CA_DIR/certtool.log" 2>&1 || {
    echo "certtool failed: $(tail -5 "$CA_DIR/certtool.log")" >&2
    return 1
  }
}

# start_unbound: unbound on free loopback ports, answering from its local data only (u1.test. and
# u2.test.; no other name exists for it). Sets UNBOUND_TLS_PORT, UNBOUND_HTTPS_PORT and UNBOUND_PID.
start_unbound() {
  local dir=$WORK/unbound dns_port _ i
  mkdir -p "$dir"
  for _ in 1 2 3; do
    dns_port=$(free_loopback_port)
    UNBOUND_TLS_PORT=$(free_loopback_port)
    UNBOUND_HTTPS_PORT=$(free_loopback_port)
    if [ "$dns_port" = "$UNBOUND_TLS_PORT" ] || [ "$dns_port" = "$UNBOUND_HTTPS_PORT" ] ||
      [ "$UNBOUND_TLS_PORT" = "$UNBOUND_HTTPS_PORT" ]; then
      continue
    fi
    cat >"$dir/unbound.conf" <<EOF
server:
  verbosity: 0
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  use-syslog: no
  do-daemonize: no
  num-threads: 1
  do-ip6: no
  interface: 127.0.0.1@$dns_port
  interface: 127.0.0.1@$UNBOUND_TLS_PORT
  interface: 127.0.0.1@$UNBOUND_HTTPS_PORT
  tls-port: $UNBOUND_TLS_PORT
  https-port: $UNBOUND_HTTPS_PORT
  http-endpoint: "/dns-query"
  tls-service-key: "$CA_DIR/server.key"
  tls-service-pem: "$CA_DIR/server.pem"
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  root-hints: ""
  local-zone: "." static
  local-data: "u1.test. 300 IN A 192.0.2.81"
  local-data: "u2.test. 300 IN A 192.0.2.82"
remote-control:
  control-enable: no
EOF
    /usr/sbin/unbound -d -c "$dir/unbound.conf" </dev/null >"$dir/unbound.log" 2>&1 &
    UNBOUND_PID=$!
    for ((i = 0; i < 50; i++)); do
      # Over TLS with the CA's certificate checked: what the program will do, from the Linux side.
      [ "$(kdig @127.0.0.1 -p "$UNBOUND_TLS_PORT" +tls-ca="$CA_DIR/ca.pem" +tls-hostname=localhost +short \
        +timeout=1 +retry=0 u1.test A 2>/dev/null)" = 192.0.2.81 ] && return 0
      kill -0 "$UNBOUND_PID" 2>/dev/null || break
      sleep 0.2
    done
    stop_peer "$UNBOUND_PID"
    UNBOUND_PID=
  done
  echo "unbound did not start: $(cat "$dir/unbound.log")" >&2
  return 1
}

# start_goquic: the Go QUIC server in front of knotd, on ports of its own choice. Sets GOQUIC_DOQ_PORT,
# GOQUIC_H3_PORT and GOQUIC_PID; it logs one "conn <doq|h3> ..." line per connection to $GOQUIC_LOG.
# It ends when its standard input closes, so it goes with this script whatever happens.
GOQUIC_LOG=$WORK/goquic.log
start_goquic() {
  mkfifo "$WORK/goquic.in" || return 1
  "$GOQUIC" -cert="$CA_DIR/server.pem" -key="$CA_DIR/server.key" -upstream="127.0.0.1:$KNOTD_PORT" \
    -doq=127.0.0.1:0 -h3=127.0.0.1:0 -tls=127.0.0.1:0 <"$WORK/goquic.in" >"$GOQUIC_LOG" 2>&1 &
  GOQUIC_PID=$!
  # Held open by this shell until it ends; never written.
  # shellcheck disable=SC2034
  exec {GOQUIC_IN}>"$WORK/goquic.in"
  local i ready
  for ((i = 0; i < 150; i++)); do
    ready=$(head -n 1 "$GOQUIC_LOG")
    if [[ $ready =~ ^ready\ doq=([0-9]+)\ h3=([0-9]+)\ tls=[0-9]+$ ]]; then
      GOQUIC_DOQ_PORT=${BASH_REMATCH[1]}
      GOQUIC_H3_PORT=${BASH_REMATCH[2]}
      return 0
    fi
    kill -0 "$GOQUIC_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the Go QUIC server did not start: $(cat "$GOQUIC_LOG")" >&2
  return 1
}

make_test_ca || die "the test CA could not be made"
start_unbound || die "unbound did not start"
start_goquic || die "the Go QUIC server did not start"

begin_case "encrypted upstreams: an upstream whose CA the prefix does not trust gets no query"
# Upstream failures are logged at the debug level.
export OMBRIX_LOG_LEVEL=debug
start_server untrusted -u "tls://127.0.0.1:$UNBOUND_TLS_PORT" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal
started=$?
unset OMBRIX_LOG_LEVEL
if [ "$started" -eq 0 ]; then
  [ "$(dig_status "$SERVER_PORT" u1.test A)" = SERVFAIL ] || fail "u1.test was answered through an untrusted upstream"
  grep -qF 'level=debug msg="[DNS Server] Exchange ;u1.test.\tIN\t A failed: all DNS requests failed, first error: tls: failed to verify certificate: the certificate is NOT trusted. The certificate issuer is unknown"' "$SERVER_OUT" ||
    fail "no log line about the untrusted certificate: $(grep -F 'failed' "$SERVER_OUT")"
  ctrl_c_server
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
fi
end_case

begin_case "add_root_cert puts the test CA into the prefix's ROOT store"
wine_to "$WORK/add-cert.out" 60 "$HELPERS/add_root_cert.exe" "$(winpath "$CA_DIR/ca.pem")"
check_status $? 0 add_root_cert "$WORK/add-cert.out"
echo "added ombrix-dns Wine test CA" >"$WORK/expected.txt"
check_lines "$WORK/add-cert.out" "$WORK/expected.txt" "add_root_cert"
end_case

# encrypted_case <name> <upstream> <goquic connection kind or -> <name A address>...: the server with that
# one upstream answers the names from it over UDP and TCP, each name asked once (no cache hit).
encrypted_case() {
  local name=$1 upstream=$2 kind=$3
  shift 3
  local before=0
  [ "$kind" != - ] && before=$(grep -c "^conn $kind " "$GOQUIC_LOG")
  if start_server "$name" -u "$upstream" -l "$LISTEN" --control-port "$CONTROL_PORT" --mode normal; then
    local pair qname address ttl transport=
    for pair in "$@"; do
      qname=${pair%% *}
      address=${pair#* }
      # unbound's local data lives 300 s, knotd's zone (behind the Go server) 3600 s.
      ttl=300
      [ "$kind" != - ] && ttl=3600
      # shellcheck disable=SC2086 # no word at all for UDP
      expect_answer "$upstream $transport" "$qname. $ttl IN A $address" "$SERVER_PORT" $transport "$qname" A
      transport=+tcp
    done
    if [ "$kind" != - ] && [ "$(grep -c "^conn $kind " "$GOQUIC_LOG")" -le "$before" ]; then
      fail "$upstream: the Go QUIC server counted no $kind connection"
    fi
    ctrl_c_server
    check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
    { report "$LISTEN" normal 1; echo; echo "Shutting down..."; } >"$WORK/expected.txt"
    without_log_lines "$SERVER_OUT" >"$WORK/report.out"
    check_lines "$WORK/report.out" "$WORK/expected.txt" "the start report and shutdown"
  fi
}

begin_case "DNS over TLS to unbound, the CA trusted through the ROOT store"
encrypted_case dot "tls://127.0.0.1:$UNBOUND_TLS_PORT" - "u1.test 192.0.2.81" "u2.test 192.0.2.82"
end_case

begin_case "DNS over HTTPS (HTTP/2) to unbound, the CA trusted through the ROOT store"
encrypted_case doh "https://127.0.0.1:$UNBOUND_HTTPS_PORT/dns-query" - "u1.test 192.0.2.81" "u2.test 192.0.2.82"
end_case

begin_case "DNS over QUIC to the Go QUIC server, the CA trusted through the ROOT store"
encrypted_case doq "quic://127.0.0.1:$GOQUIC_DOQ_PORT" doq "a.test 192.0.2.1" "b.test 192.0.2.2"
end_case

begin_case "DNS over HTTPS (HTTP/3) to the Go QUIC server, the CA trusted through the ROOT store"
encrypted_case doh3 "https://127.0.0.1:$GOQUIC_H3_PORT/dns-query#h3=true" h3 "a.test 192.0.2.1" "b.test 192.0.2.2"
end_case

finish_cases
