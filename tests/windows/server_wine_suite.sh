#!/usr/bin/env bash
# Runs the real 64-bit ombrix-dns.exe under 64-bit Wine (which every machine here can run), in one
# throwaway prefix, and checks every line it prints, its exit statuses and the files it leaves. Its
# upstream is a knotd on loopback; it is queried with dig from the Linux side. Nothing is sent to any
# address other than 127.0.0.1.
#
#   server_wine_suite.sh <ombrix-dns.exe> <dir with the test helpers> <Linux ombrix-dns>
#
# The Linux build of the same sources is the reference for the texts that both must print alike
# (usage, policy lines, the policy file); the Windows program must match it byte for byte, apart from
# Windows's CR LF line ends. Anything that goes wrong with Wine itself fails the suite.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <ombrix-dns.exe> <helper dir> <Linux ombrix-dns>" >&2
  exit 2
fi
EXE=$(realpath "$1")
HELPERS=$(realpath "$2")
LINUX=$(realpath "$3")
HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source=tests/windows/wine_lib.sh
source "$HERE/wine_lib.sh"

die() {
  echo "FATAL: $*" >&2
  exit 1
}

for f in "$EXE" "$LINUX" "$HELPERS/platform_probe.exe" "$HELPERS/tool_stand_in.exe" "$HELPERS/port_thief.exe" \
  "$HELPERS/add_root_cert.exe"; do
  [ -f "$f" ] || die "missing $f"
done
ensure_wine64 || die "wine64 is not installed"
for tool in dig kdig python3 x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-server-wine.XXXXXX")
use_prefix "$WORK/prefix"
KEEPER=
SERVER=
cleanup() {
  [ -n "$SERVER" ] && stop_server_now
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
# The usage text, with its status, as the Linux build prints it for the same command line.
for args in help -h --help "" Start; do
  # shellcheck disable=SC2086 # the words are the arguments
  "$LINUX" $args </dev/null >"$WORK/linux.out" 2>"$WORK/linux.err"
  linux_status=$?
  # shellcheck disable=SC2086
  wine_to "$WORK/usage.out" 60 "$EXE" $args
  check_status $? "$linux_status" "'$args'" "$WORK/usage.out"
  check_lines "$WORK/usage.out.err" "$WORK/linux.err" "the error output of '$args'"
  [ -s "$WORK/usage.out" ] && fail "'$args' wrote to standard output"
done
head -n 1 "$WORK/linux.err" | grep -qx 'Unknown command: Start' || fail "the reference did not refuse Start"
grep -qx 'ombrix-dns 1.0.0 - Standalone DNS proxy server' "$WORK/linux.err" || fail "no usage header"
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

finish_cases
