#!/usr/bin/env bash
# ombrix-dns.exe as a Windows service, and pointing Windows' DNS at it and back, under 64-bit Wine in
# a throwaway prefix: Wine's own service manager (services.exe) runs the service; the adapters are a
# seeded registry in the prefix, which the program switches and wardel or `dns restore` put back.
#
#   service_wine_suite.sh <ombrix-dns.exe> <dir with the server's test helpers>
#                         <dir with the shipped 32-bit wardel.exe> <dir with its 64-bit test build>
#
# The whole suite runs in a network namespace of its own, where only loopback exists: the server
# listens on 127.0.0.1:53 (the port Windows asks), which no other program of the machine can then
# hold, and nothing can leave the machine. Its upstream is a knotd on a free loopback port; it is
# queried with dig from the Linux side.
#
# wardel.exe sits beside ombrix-dns.exe, as in the release: the shipped 32-bit one where this
# machine runs 32-bit programs (a 64-bit server starting a 32-bit watcher, as on Windows), the 64-bit
# test build elsewhere (OMBRIX_WINE_ARCH=32 or 64 picks by hand). The first line says which.
#
# Wine's service manager differs from Windows' in two ways that the cases show rather than hide: it
# accepts the failure actions (restart after a crash) and keeps nothing of them, and it does not
# notice that a service's process was killed (it goes on reporting it running, and starts it again
# only when asked). Events that the service reports (ReportEventW) are not stored by Wine: its
# trace channel "eventlog" writes them to the standard error of the session's first process, the
# keeper below, whose log the cases read.
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <ombrix-dns.exe> <server helper dir> <32-bit wardel dir> <64-bit tools dir>" >&2
  exit 2
fi
EXE=$(realpath "$1")
HELPERS=$(realpath "$2")
WARDEL32=$(realpath "$3")/wardel.exe
WARDEL64=$(realpath "$4")/wardel.exe
HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

die() {
  echo "FATAL: $*" >&2
  exit 1
}

# Into a network namespace of our own, once.
if [ -z "${OMBRIX_SERVICE_SUITE_NETNS:-}" ]; then
  OMBRIX_SERVICE_SUITE_NETNS=1 exec unshare -n bash "${BASH_SOURCE[0]}" "$@"
  die "unshare -n failed (it needs root or user namespaces)"
fi
ip link set lo up || die "cannot bring up loopback in the namespace"

# shellcheck source=tests/windows/wine_lib.sh
source "$HERE/wine_lib.sh"

for f in "$EXE" "$HELPERS/platform_probe.exe" "$HELPERS/run_limited.exe" "$WARDEL32" "$WARDEL64"; do
  [ -f "$f" ] || die "missing $f"
done
ensure_wine64 || die "wine64 is not installed"
for tool in dig kdig python3 ip x86_64-w64-mingw32-windres; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

probe=$(bash "$HERE/../../scripts/can-run-i386.sh")
probe_rc=$?
case "${OMBRIX_WINE_ARCH:-auto}" in
  auto) if [ $probe_rc -eq 0 ] && [ -x /usr/lib/wine/wine ]; then BITS=32; else BITS=64; fi ;;
  32 | 64) BITS=$OMBRIX_WINE_ARCH ;;
  *) die "OMBRIX_WINE_ARCH must be 32 or 64, not '$OMBRIX_WINE_ARCH'" ;;
esac
if [ "$BITS" = 32 ]; then WARDEL=$WARDEL32; else WARDEL=$WARDEL64; fi
echo "service suite: the $BITS-bit wardel.exe beside the 64-bit ombrix-dns.exe (probe: $probe)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-service-wine.XXXXXX")
TAG=$(basename "$WORK")
use_prefix "$WORK/prefix"
KEEPER=
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null
  if [ -n "$KEEPER" ]; then
    kill "$KEEPER" 2>/dev/null
    wait "$KEEPER" 2>/dev/null
  fi
  stop_knotd
  stop_prefix
  rm -rf "$WORK"
}
trap cleanup EXIT

# The program as installed: in a folder whose name has a blank, with wardel beside it.
APP_DIR="$WORK/Program Files/ombrix-dns"
mkdir -p "$APP_DIR"
cp "$EXE" "$APP_DIR/ombrix-dns.exe"
cp "$WARDEL" "$APP_DIR/wardel.exe"
APP="$APP_DIR/ombrix-dns.exe"
APP_WIN=$(winpath "$APP")

echo "creating Wine prefix in $WINEPREFIX"
init_prefix || die "the Wine prefix could not be made"
# The session's first process: services.exe and the services it starts inherit its standard error
# and its WINEDEBUG, which shows their event log reports.
KEEPER_LOG=$WORK/keeper.log
WINEDEBUG=-all,trace+eventlog,warn+eventlog,err+eventlog timeout 1800 "$WINE64" "$HELPERS/platform_probe.exe" \
  sleep 1800 </dev/null >"$KEEPER_LOG" 2>&1 &
KEEPER=$!

MACHINE_DIR=$WINEPREFIX/drive_c/ProgramData/ombrix-dns
SAVED=$MACHINE_DIR/system-dns.txt
SAVED_WIN='C:\ProgramData\ombrix-dns\system-dns.txt'
SERVICE_LOG=$MACHINE_DIR/ombrix-dns.log
WARDEL_LOG=$MACHINE_DIR/wardel.log

start_knotd "$WORK/knot" a.test 192.0.2.1 < <(test_zone "b A 192.0.2.2") || die "knotd did not start"
UPSTREAM=udp://127.0.0.1:$KNOTD_PORT
CONTROL_PORT=$(free_loopback_port)

# ---------------------------------------------------------------------------------------------------
# The adapters: Wi-Fi on DHCP and Ethernet with static servers, both with a default gateway; a
# virtual adapter with static servers and no gateway; an interface no adapter names.

IFACES='HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces'
CLASS='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
NETWORK='HKLM\SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}'
ID_WIFI='{A1111111-1111-1111-1111-111111111111}'
ID_ETH='{B2222222-2222-2222-2222-222222222222}'
ID_VIRT='{C3333333-3333-3333-3333-333333333333}'
ID_LOOSE='{D4444444-4444-4444-4444-444444444444}'

reg_do() {
  wine_to "$WORK/reg.out" 30 reg "$@" /reg:64 || die "reg $*: $(cat "$WORK/reg.out" "$WORK/reg.out.err")"
}

seed_registry() {
  wine_to "$WORK/reg.out" 30 reg delete "$IFACES" /f /reg:64
  local id desc friendly name
  while IFS='|' read -r sub id desc friendly name; do
    reg_do add "$CLASS\\$sub" /v DriverDesc /d "$desc" /f
    reg_do add "$CLASS\\$sub" /v NetCfgInstanceId /d "$id" /f
    [ -n "$friendly" ] && reg_do add "$CLASS\\$sub" /v FriendlyName /d "$friendly" /f
    reg_do add "$NETWORK\\$id\\Connection" /v Name /d "$name" /f
  done <<EOF
0000|$ID_WIFI|Intel(R) Wi-Fi 6 AX201 160MHz||Wi-Fi
0001|$ID_ETH|Realtek PCIe GbE Family Controller|Ethernet adapter|Ethernet
0002|$ID_VIRT|Hyper-V Virtual Ethernet Adapter||vEthernet (Default Switch)
EOF
  reg_do add "$IFACES\\$ID_WIFI" /v DhcpDefaultGateway /t REG_MULTI_SZ /d 192.168.1.1 /f
  reg_do add "$IFACES\\$ID_ETH" /v DefaultGateway /t REG_MULTI_SZ /d 10.0.0.1 /f
  reg_do add "$IFACES\\$ID_ETH" /v NameServer /d 10.0.0.2,10.0.0.3 /f
  reg_do add "$IFACES\\$ID_VIRT" /v NameServer /d 10.9.9.9 /f
  reg_do add "$IFACES\\$ID_LOOSE" /v EnableDHCP /t REG_DWORD /d 1 /f
}
BEFORE=("$ID_ETH=10.0.0.2,10.0.0.3" "$ID_VIRT=10.9.9.9")

# "<interface id>=<NameServer>" for every interface that has one, sorted.
name_servers() {
  wine_to "$WORK/query.out" 30 reg query "$IFACES" /s /reg:64
  tr -d '\r' <"$WORK/query.out" | awk '
    /^HKEY_LOCAL_MACHINE\\/ { n = split($0, parts, "\\"); iface = parts[n]; next }
    /^    NameServer    REG_SZ    / { print iface "=" substr($0, length("    NameServer    REG_SZ    ") + 1) }
  ' | sort
}

# check_registry <what> <expected "<id>=<value>" lines...>
check_registry() {
  local what=$1
  shift
  printf '%s\n' "$@" | sed '/^$/d' | sort >"$WORK/expected.reg.txt"
  name_servers >"$WORK/actual.reg.txt"
  if ! diff -u "$WORK/expected.reg.txt" "$WORK/actual.reg.txt" >"$WORK/reg.diff"; then
    fail "$what: the adapters' DNS servers differ:"
    sed 's/^/      /' "$WORK/reg.diff"
  fi
}

# wait_registry <seconds> <expected lines...>: until the registry reads so (wardel's doing); false
# when it does not within the time.
wait_registry() {
  local secs=$1 i
  shift
  printf '%s\n' "$@" | sed '/^$/d' | sort >"$WORK/expected.reg.txt"
  for ((i = 0; i < secs; i++)); do
    name_servers >"$WORK/actual.reg.txt"
    cmp -s "$WORK/expected.reg.txt" "$WORK/actual.reg.txt" && return 0
    sleep 1
  done
  return 1
}

# ---------------------------------------------------------------------------------------------------
# Running the program

# app <out name> <seconds> <args...>: the installed program; its status.
app() {
  local name=$1 secs=$2
  shift 2
  wine_to "$WORK/$name.out" "$secs" "$APP" "$@"
}

# expect_out <name> <status> <expected stdout lines file> [<expected stderr lines file>]
expect_out() {
  local name=$1 status=$2 stdout=$3 stderr=${4:-/dev/null}
  check_status "$ACTUAL_STATUS" "$status" "$name" "$WORK/$name.out"
  check_lines "$WORK/$name.out" "$stdout" "the output of $name"
  check_lines "$WORK/$name.out.err" "$stderr" "the error output of $name"
}
run() {
  local name=$1 secs=$2
  shift 2
  app "$name" "$secs" "$@"
  ACTUAL_STATUS=$?
}

SERVER_OUT=
# start_console <name> <args after start...>: the server in the console, until its report and the
# system DNS lines are out (or it ended).
start_console() {
  local name=$1
  shift
  SERVER_OUT=$WORK/$name.out
  timeout 300 "$WINE64" "$APP" start "$@" </dev/null >"$SERVER_OUT" 2>"$SERVER_OUT.err" &
  SERVER=$!
  local i
  for i in $(seq 600); do
    grep -qs 'puts the settings back if this server ends' "$SERVER_OUT" && return 0
    kill -0 "$SERVER" 2>/dev/null || break
    sleep 0.1
  done
  fail "the server did not come up: $(tr -d '\r' <"$SERVER_OUT" | tail -5) $(head -c 500 "$SERVER_OUT.err")"
  return 1
}

# The Unix process that runs a Windows program of this suite, by a word of its command line.
unix_pid() { pgrep -f -- "$TAG.*$1" | head -n 1; }

ctrl_c_console() {
  local pid
  pid=$(pgrep -P "$SERVER" | head -n 1)
  [ -n "$pid" ] && kill -INT "$pid"
  wait "$SERVER"
  local status=$?
  SERVER=
  return $status
}

kill_console() {
  local pid
  pid=$(pgrep -P "$SERVER" | head -n 1)
  [ -n "$pid" ] && kill -KILL "$pid"
  wait "$SERVER" 2>/dev/null
  SERVER=
}

# expect_answer <what> <expected> <dig args...>: dig @127.0.0.1 on port 53, the answer in short form.
expect_answer() {
  local what=$1 expected=$2 got
  shift 2
  got=$(dig @127.0.0.1 -p 53 +tries=1 +time=5 +noall +answer "$@" 2>&1 | sed 's/[[:space:]]\+/ /g')
  [ "$got" = "$expected" ] || fail "$what: dig $* answered '$got', expected '$expected'"
}

# The lines the server prints when it switches and puts back the default adapters.
switched_lines() {
  echo "System DNS: Wi-Fi now asks 127.0.0.1 (before: DHCP)"
  echo "System DNS: Ethernet now asks 127.0.0.1 (before: 10.0.0.2,10.0.0.3)"
}
restored_lines() {
  echo "System DNS: Wi-Fi back to DHCP"
  echo "System DNS: Ethernet back to 10.0.0.2,10.0.0.3"
}
SWITCHED=("$ID_WIFI=127.0.0.1" "$ID_ETH=127.0.0.1" "$ID_VIRT=10.9.9.9")

# saved_file <pid>: the file that the switch of the default adapters by server <pid> leaves.
saved_file() {
  printf 'ombrix-dns system DNS 1\npid\t%s\naddress\t127.0.0.1\n' "$1"
  printf 'adapter\t%s\tdhcp\t\tWi-Fi\n' "$ID_WIFI"
  printf 'adapter\t%s\tstatic\t10.0.0.2,10.0.0.3\tEthernet\n' "$ID_ETH"
}

check_saved() {
  if [ ! -f "$SAVED" ]; then
    fail "no saved settings at $SAVED"
    return
  fi
  saved_file "$1" >"$WORK/expected.saved"
  diff -u "$WORK/expected.saved" "$SAVED" >"$WORK/saved.diff" || fail "the saved settings differ: $(cat "$WORK/saved.diff")"
}

# The Windows process id in "...(process N)..." of a file's first such line.
process_in() { sed -n 's/.*(process \([0-9]*\)).*/\1/p' "$1" | head -n 1; }

# ---------------------------------------------------------------------------------------------------
# Cases: the system DNS switch in the console

seed_registry

begin_case "start --set-system-dns: the adapters with a gateway point at the server; Ctrl+C puts them back"
check_registry "the seeded machine" "${BEFORE[@]}"
if start_console switch -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal --set-system-dns; then
  PID=$(sed -n 's/^System DNS: wardel.exe (process \([0-9]*\)).*/\1/p' "$SERVER_OUT" | tr -d '\r')
  check_registry "while it runs" "${SWITCHED[@]}"
  SERVER_PID=$(sed -n 's/^pid\t//p' "$SAVED" 2>/dev/null)
  check_saved "$SERVER_PID"
  expect_answer "UDP through the switched server" "a.test. 3600 IN A 192.0.2.1" a.test A
  expect_answer "TCP" "b.test. 3600 IN A 192.0.2.2" +tcp b.test A
  [ -n "$(unix_pid "wardel.exe --monitor $SERVER_PID ")" ] || fail "no wardel.exe watches process $SERVER_PID"
  ctrl_c_console
  check_status $? 0 "the server after Ctrl+C" "$SERVER_OUT"
  {
    echo "ombrix-dns 1.0.0 started on 127.0.0.1:53"
    echo "  mode: passthrough (system DNS)"
    echo "  enhanced-mode: normal"
    echo "  nameservers: 1"
    echo "  policies: 0 (persistent: 0)"
    switched_lines
    echo "System DNS: wardel.exe (process $PID) puts the settings back if this server ends without doing so"
    echo
    echo "Shutting down..."
    restored_lines
  } >"$WORK/expected.txt"
  grep -v '^time="' "$SERVER_OUT" >"$WORK/report.out"
  check_lines "$WORK/report.out" "$WORK/expected.txt" "the server's output"
  check_registry "after Ctrl+C" "${BEFORE[@]}"
  [ -e "$SAVED" ] && fail "the saved settings are still there after the clean stop"
  # wardel finds the file gone and leaves everything as it is.
  for _ in $(seq 100); do
    grep -qs '^\[Daemon\] Daemon exiting\.' "$WARDEL_LOG" && break
    sleep 0.1
  done
  {
    echo "========================================"
    echo "  DNS Daemon"
    echo "  Monitoring PID: $SERVER_PID"
    echo "  Restore file: $SAVED_WIN"
    echo "========================================"
    echo "[Daemon] Monitoring started, checking every 2 seconds..."
    echo "[Daemon] Main process (PID: $SERVER_PID) has exited!"
    echo "[Daemon] Restoring DNS configuration..."
    echo "[Daemon] Restore file: $SAVED_WIN"
    echo "[Daemon] Nothing to restore: the file is gone (the process put the settings back itself)."
    echo "[Daemon] DNS restore complete."
    echo "[Daemon] Daemon exiting."
  } >"$WORK/expected.txt"
  check_lines "$WARDEL_LOG" "$WORK/expected.txt" "wardel's log"
fi
end_case

begin_case "a killed server: wardel puts each adapter back exactly"
rm -f "$WARDEL_LOG"
if start_console killed -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal --set-system-dns; then
  SERVER_PID=$(sed -n 's/^pid\t//p' "$SAVED" 2>/dev/null)
  check_registry "while it runs" "${SWITCHED[@]}"
  kill_console
  wait_registry 20 "${BEFORE[@]}" || check_registry "20 s after the kill" "${BEFORE[@]}"
  for _ in $(seq 100); do
    grep -qs '^\[Daemon\] Daemon exiting\.' "$WARDEL_LOG" && break
    sleep 0.1
  done
  {
    echo "[Daemon] Main process (PID: $SERVER_PID) has exited!"
    echo "[Daemon] Restoring DNS configuration..."
    echo "[Daemon] Restore file: $SAVED_WIN"
    echo "[Daemon] DNS set to DHCP for adapter: Wi-Fi"
    echo "[Daemon] DNS set to 10.0.0.2,10.0.0.3 for adapter: Ethernet"
    echo "[Daemon] Restore file removed."
    echo "[Daemon] DNS restore complete."
    echo "[Daemon] Daemon exiting."
  } >"$WORK/expected.txt"
  tail -n 8 "$WARDEL_LOG" >"$WORK/wardel.tail"
  check_lines "$WORK/wardel.tail" "$WORK/expected.txt" "wardel's log"
  [ -e "$SAVED" ] && fail "wardel left the saved settings behind"
  # The killed server's sockets went with it: a new one binds the same address at once.
  if start_console after-kill -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal \
    --set-system-dns; then
    expect_answer "the next server" "a.test. 3600 IN A 192.0.2.1" a.test A
    ctrl_c_console
    check_status $? 0 "the next server after Ctrl+C" "$SERVER_OUT"
  fi
  check_registry "after all that" "${BEFORE[@]}"
fi
end_case

begin_case "dns restore: by hand, when the server and its wardel were both killed"
run restore-none 60 dns restore
echo "No saved DNS settings (C:\\ProgramData\\ombrix-dns\\system-dns.txt)" >"$WORK/expected-err.txt"
expect_out restore-none 1 /dev/null "$WORK/expected-err.txt"
if start_console both-killed -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal --set-system-dns; then
  SERVER_PID=$(sed -n 's/^pid\t//p' "$SAVED" 2>/dev/null)
  watcher=$(unix_pid "wardel.exe --monitor $SERVER_PID ")
  if [ -n "$watcher" ]; then kill -KILL "$watcher"; else fail "no wardel watches process $SERVER_PID"; fi
  kill_console
  sleep 3
  check_registry "with nobody left to put them back" "${SWITCHED[@]}"
  check_saved "$SERVER_PID"
  run restore 60 dns restore
  restored_lines >"$WORK/expected.txt"
  expect_out restore 0 "$WORK/expected.txt"
  check_registry "after dns restore" "${BEFORE[@]}"
  [ -e "$SAVED" ] && fail "dns restore left the saved settings behind"
fi
end_case

begin_case "the settings a killed server left are put back before the next switch"
if start_console left-behind -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal --set-system-dns; then
  OLD_PID=$(sed -n 's/^pid\t//p' "$SAVED" 2>/dev/null)
  watcher=$(unix_pid "wardel.exe --monitor $OLD_PID ")
  if [ -n "$watcher" ]; then kill -KILL "$watcher"; else fail "no wardel watches process $OLD_PID"; fi
  kill_console
  # Only Ethernet this time, by its name in another case: Wi-Fi must get back what the killed
  # server took, and Ethernet what it had before that server, not the server's own address.
  if start_console next -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal --set-system-dns \
    --dns-adapters ETHERNET; then
    {
      echo "Put back the DNS settings that process $OLD_PID left:"
      restored_lines
      echo "System DNS: Ethernet now asks 127.0.0.1 (before: 10.0.0.2,10.0.0.3)"
    } >"$WORK/expected.txt"
    grep -E '^(Put back|System DNS: [^w])' "$SERVER_OUT" >"$WORK/switch.out"
    check_lines "$WORK/switch.out" "$WORK/expected.txt" "the switch's lines"
    check_registry "while the next server runs" "$ID_ETH=127.0.0.1" "$ID_VIRT=10.9.9.9"
    ctrl_c_console
    check_status $? 0 "the next server after Ctrl+C" "$SERVER_OUT"
  fi
  check_registry "after it" "${BEFORE[@]}"
fi
end_case

begin_case "--dns-adapters by connection name, description, friendly name or id, in any case"
for name in "vEthernet (Default Switch)" "hyper-v virtual ethernet adapter" "{c3333333-3333-3333-3333-333333333333}"; do
  if start_console adapters -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal \
    --set-system-dns --dns-adapters " $name ,"; then
    grep -qx $'System DNS: vEthernet (Default Switch) now asks 127.0.0.1 (before: 10.9.9.9)\r' "$SERVER_OUT" ||
      fail "--dns-adapters '$name': $(grep '^System DNS' "$SERVER_OUT")"
    check_registry "--dns-adapters '$name'" "$ID_ETH=10.0.0.2,10.0.0.3" "$ID_VIRT=127.0.0.1"
    ctrl_c_console
  fi
done
check_registry "after them" "${BEFORE[@]}"
# Two adapters, one of them by its friendly name.
if start_console two -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --mode normal \
  --set-system-dns --dns-adapters "Ethernet adapter,Wi-Fi"; then
  check_registry "two named adapters" "$ID_WIFI=127.0.0.1" "$ID_ETH=127.0.0.1" "$ID_VIRT=10.9.9.9"
  ctrl_c_console
fi
check_registry "after them" "${BEFORE[@]}"
end_case

begin_case "--set-system-dns refuses what cannot work, before anything listens and changing nothing"
# args | the error line
while IFS='|' read -r args line; do
  # shellcheck disable=SC2086 # the table's words are the arguments
  run refused 60 start -u "$UPSTREAM" --control-port "$CONTROL_PORT" --set-system-dns $args
  echo "$line" >"$WORK/expected-err.txt"
  expect_out refused 1 /dev/null "$WORK/expected-err.txt"
done <<'EOF'
-l 127.0.0.1:5353|Error: --set-system-dns: Windows asks its DNS servers on port 53 only, and the server listens on 127.0.0.1:5353
-l [::1]:53|Error: --set-system-dns: the adapters' DNS servers are IPv4 addresses, and the server listens on [::1]:53
-l 127.0.0.1:53 --dns-adapters WLAN|Error: --set-system-dns: no network adapter is called "WLAN"
EOF
check_registry "after the refusals" "${BEFORE[@]}"
[ -e "$SAVED" ] && fail "a refused start left saved settings"
# Without wardel beside it, no switch: nothing would put the settings back after a crash.
mv "$APP_DIR/wardel.exe" "$WORK/wardel.away"
run no-wardel 60 start -u "$UPSTREAM" -l 127.0.0.1:53 --control-port "$CONTROL_PORT" --set-system-dns
echo "Error: --set-system-dns: ${APP_WIN%ombrix-dns.exe}wardel.exe is missing: it puts the DNS settings back if the server ends without doing so" \
  >"$WORK/expected-err.txt"
expect_out no-wardel 1 /dev/null "$WORK/expected-err.txt"
mv "$WORK/wardel.away" "$APP_DIR/wardel.exe"
check_registry "without wardel" "${BEFORE[@]}"
end_case

begin_case "wardel --restore-file: a file of another process, an unreadable one, none at all"
NO_SUCH_PID=99996
FILE_WIN='C:\ProgramData\ombrix-dns\hand.txt'
FILE=$MACHINE_DIR/hand.txt
# wardel_file <expected restore lines...>: wardel on a process that is gone, with the file.
wardel_file() {
  wine_to "$WORK/wardel.out" 60 "$APP_DIR/wardel.exe" --monitor $NO_SUCH_PID --restore-file "$FILE_WIN"
  check_status $? 0 wardel "$WORK/wardel.out"
  {
    echo "========================================"
    echo "  DNS Daemon"
    echo "  Monitoring PID: $NO_SUCH_PID"
    echo "  Restore file: $FILE_WIN"
    echo "========================================"
    echo "[Daemon] Target process not found, restoring DNS immediately..."
    echo "[Daemon] Restoring DNS configuration..."
    echo "[Daemon] Restore file: $FILE_WIN"
    printf '%s\n' "$@"
    echo "[Daemon] DNS restore complete."
  } >"$WORK/expected.txt"
  check_lines "$WORK/wardel.out" "$WORK/expected.txt" "wardel"
}
saved_file 4242 >"$FILE"
wardel_file "[Daemon] The restore file belongs to process 4242, not to $NO_SUCH_PID: left alone."
check_registry "another process's file" "${BEFORE[@]}"
[ -f "$FILE" ] || fail "wardel removed another process's file"
# Its own: the list and DHCP back, an interface it does not have fails alone.
{ saved_file $NO_SUCH_PID; printf 'adapter\t{E5555555-5555-5555-5555-555555555555}\tstatic\t10.5.5.5\tGhost\n'; } >"$FILE"
reg_do add "$IFACES\\$ID_WIFI" /v NameServer /d 127.0.0.1 /f
reg_do add "$IFACES\\$ID_ETH" /v NameServer /d 127.0.0.1 /f
wardel_file "[Daemon] DNS set to DHCP for adapter: Wi-Fi" "[Daemon] DNS set to 10.0.0.2,10.0.0.3 for adapter: Ethernet" \
  "[Daemon] Failed to set DNS for adapter: Ghost" "[Daemon] Restore file kept."
check_registry "its own file" "${BEFORE[@]}"
[ -f "$FILE" ] || fail "wardel removed a file it could not restore in full"
# Cut short, or not such a file at all: what was there is unknown, so every interface goes to DHCP.
for content in "$(saved_file $NO_SUCH_PID | head -c 60)" "something else"; do
  printf '%s' "$content" >"$FILE"
  wardel_file "[Daemon] Cannot read the restore file." "[Daemon] Restoring DNS to DHCP..." \
    "[Daemon] DNS set to DHCP successfully."
  check_registry "an unreadable file"
  seed_registry
done
rm -f "$FILE"
wardel_file "[Daemon] Nothing to restore: the file is gone (the process put the settings back itself)."
check_registry "no file" "${BEFORE[@]}"
# A path with characters that no 8-bit code page holds all of: wardel reads it from its UTF-16
# command line.
FILE_WIN='C:\ProgramData\ombrix-dns\zażółć 日本.txt'
FILE="$MACHINE_DIR/zażółć 日本.txt"
saved_file $NO_SUCH_PID >"$FILE"
reg_do add "$IFACES\\$ID_ETH" /v NameServer /d 127.0.0.1 /f
LC_ALL=C.UTF-8 wardel_file "[Daemon] DNS set to DHCP for adapter: Wi-Fi" \
  "[Daemon] DNS set to 10.0.0.2,10.0.0.3 for adapter: Ethernet" "[Daemon] Restore file removed."
check_registry "a path in UTF-16" "${BEFORE[@]}"
[ -e "$FILE" ] && fail "wardel did not remove $FILE"
end_case

begin_case "a program started detached inherits none of our handles (the listeners' sockets stay ours)"
wine_to "$WORK/detach.out" 120 "$HELPERS/platform_probe.exe" detach "$(winpath "$WORK/detach.log")"
check_status $? 0 "platform_probe detach" "$WORK/detach.out"
printf '%s\n' "plain child: the event is inherited" "detached child: no event inherited" >"$WORK/expected.txt"
check_lines "$WORK/detach.log" "$WORK/expected.txt" "what the children found"
end_case

# ---------------------------------------------------------------------------------------------------
# Cases: the service

CONF_DIR="$WORK/conf dir"
mkdir -p "$CONF_DIR"
printf 'listen: 127.0.0.1:53\nenhanced-mode: normal\nnameserver:\n  - %s\n' "$UPSTREAM" >"$CONF_DIR/my config.yaml"
SERVICE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\ombrix-dns'
SOURCE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ombrix-dns'
# The options as given (relative config path, from the folder that holds it) and as stored.
INSTALL_ARGS=(-c "my config.yaml" --control-port "$CONTROL_PORT" --set-system-dns)
CONF_WIN=$(winpath "$CONF_DIR/my config.yaml")
COMMAND_LINE="\"$APP_WIN\" service run --log-file C:\\ProgramData\\ombrix-dns\\ombrix-dns.log -c \"$CONF_WIN\" --control-port $CONTROL_PORT --set-system-dns"

# service_app <name> <seconds> <args...>: the program from the configuration's folder.
service_app() {
  local name=$1 secs=$2
  shift 2
  (cd "$CONF_DIR" && wine_to "$WORK/$name.out" "$secs" "$APP" "$@")
  ACTUAL_STATUS=$?
}

begin_case "service: usage, unknown subcommands, and service run started by hand"
run usage 30 service
echo "Usage: ombrix-dns service <install [start options]|uninstall|start|stop|status>" >"$WORK/expected-err.txt"
expect_out usage 1 /dev/null "$WORK/expected-err.txt"
run unknown 30 service pause
echo "Unknown service subcommand: pause" >"$WORK/expected-err.txt"
expect_out unknown 1 /dev/null "$WORK/expected-err.txt"
run by-hand 60 service run -l 127.0.0.1:53
echo 'Error: "service run" is for the service manager; to run in this console: ombrix-dns.exe start [options]' \
  >"$WORK/expected-err.txt"
expect_out by-hand 1 /dev/null "$WORK/expected-err.txt"
run not-installed 30 service status
echo "Error: the service ombrix-dns is not installed" >"$WORK/expected-err.txt"
expect_out not-installed 1 /dev/null "$WORK/expected-err.txt"
end_case

begin_case "service install needs administrator rights: one line, nothing installed"
(cd "$CONF_DIR" && wine_to "$WORK/limited.out" 60 "$HELPERS/run_limited.exe" "$APP_WIN" service install "${INSTALL_ARGS[@]}")
ACTUAL_STATUS=$?
echo "Error: installing the service needs administrator rights: run it from an elevated prompt (Run as administrator)" \
  >"$WORK/expected-err.txt"
expect_out limited 1 /dev/null "$WORK/expected-err.txt"
wine_to "$WORK/reg.out" 30 reg query "$SERVICE_KEY" /reg:64 && fail "a service key was made"
# A flag error is one before the rights are looked at.
run flag-error 30 service install --bogus
check_status "$ACTUAL_STATUS" 2 "service install --bogus" "$WORK/flag-error.out"
head -n 1 "$WORK/flag-error.out.err" | grep -q 'flag provided but not defined: -bogus' || fail "no flag error line"
end_case

begin_case "service install: automatic start, a description, the command line with absolute paths, an event source"
service_app install 60 service install "${INSTALL_ARGS[@]}"
{
  echo "Installed the service ombrix-dns; it starts with Windows"
  echo "  command line: $COMMAND_LINE"
  echo "  its files: C:\\ProgramData\\ombrix-dns"
  echo "Start it now: ombrix-dns.exe service start"
} >"$WORK/expected.txt"
# Wine's service manager keeps no failure actions; Windows' keeps them and there is no such line.
echo "Warning: the service manager did not keep the restart after a crash (query the service's settings: invalid level)" \
  >"$WORK/expected-err.txt"
expect_out install 0 "$WORK/expected.txt" "$WORK/expected-err.txt"
wine_to "$WORK/key.out" 30 reg query "$SERVICE_KEY" /reg:64
tr -d '\r' <"$WORK/key.out" >"$WORK/key.txt"
for line in "    Start    REG_DWORD    0x2" "    Type    REG_DWORD    0x10" "    ObjectName    REG_SZ    LocalSystem" \
  "    ImagePath    REG_SZ    $COMMAND_LINE" "    DisplayName    REG_SZ    ombrix-dns DNS proxy"; do
  grep -qxF "$line" "$WORK/key.txt" || fail "the service key lacks '$line': $(cat "$WORK/key.txt")"
done
grep -q '^    Description    REG_SZ    Local DNS proxy: ' "$WORK/key.txt" || fail "no description: $(cat "$WORK/key.txt")"
grep -q 'FailureActions' "$WORK/key.txt" && echo "    (Wine kept the failure actions after all)"
wine_to "$WORK/source.out" 30 reg query "$SOURCE_KEY" /reg:64
tr -d '\r' <"$WORK/source.out" >"$WORK/source.txt"
grep -qxF "    EventMessageFile    REG_EXPAND_SZ    $APP_WIN" "$WORK/source.txt" || fail "event source: $(cat "$WORK/source.txt")"
grep -qxF "    TypesSupported    REG_DWORD    0x7" "$WORK/source.txt" || fail "event source: $(cat "$WORK/source.txt")"
# The message file the source names: a message table whose events 1 to 3 show their one string.
x86_64-w64-mingw32-windres -i "$APP" -O rc >"$WORK/resources.rc" 2>&1 || fail "windres cannot read the program"
sed -n '/MC syntax dump/,/\*\//p' "$WORK/resources.rc" | tr -d ' ' | grep -v '^$' >"$WORK/messages.txt"
printf '%s\n' '/*MCsyntaxdump' MessageId=0x1 '%1%0\n\000' MessageId=0x2 '%1%0\n\000' MessageId=0x3 '%1%0\n\000' '.*/' \
  >"$WORK/expected.txt"
diff -u "$WORK/expected.txt" "$WORK/messages.txt" >"$WORK/messages.diff" || fail "the message table: $(cat "$WORK/messages.diff")"
# The private folder: Wine keeps no access list of a folder (it reads back its default), so only the
# folder's existence can be checked here.
[ -d "$MACHINE_DIR" ] || fail "no $MACHINE_DIR"
service_app again 60 service install "${INSTALL_ARGS[@]}"
echo "Error: the service ombrix-dns is installed already: remove it first (ombrix-dns.exe service uninstall)" \
  >"$WORK/expected-err.txt"
expect_out again 1 /dev/null "$WORK/expected-err.txt"
end_case

# status_lines <state text>: what `service status` prints.
status_lines() {
  echo "Service: ombrix-dns"
  echo "State: $1"
  echo "Starts: with Windows"
  echo "After a crash: unknown: the service manager does not tell (query the service's settings: invalid level)"
  echo "Command line: $COMMAND_LINE"
}

# events: the event log reports of the service so far, one "<kind> <text>" line each.
events() {
  sed -n 's/^[0-9a-f]*:\(trace\|warn\|err\):eventlog:ReportEventW L"\(.*\)"$/\1 \2/p' "$KEEPER_LOG"
}

begin_case "service start: dig answers from Linux, status, the switch, the log, PID and event"
rm -f "$WARDEL_LOG"
run start 120 service start
SERVICE_PID=$(process_in "$WORK/start.out")
echo "Started the service ombrix-dns (process $SERVICE_PID)" >"$WORK/expected.txt"
expect_out start 0 "$WORK/expected.txt"
expect_answer "UDP to the service" "a.test. 3600 IN A 192.0.2.1" a.test A
expect_answer "TCP to the service" "b.test. 3600 IN A 192.0.2.2" +tcp b.test A
run status 60 service status
status_lines "running (process $SERVICE_PID)" >"$WORK/expected.txt"
expect_out status 0 "$WORK/expected.txt"
check_registry "the service switched the adapters" "${SWITCHED[@]}"
check_saved "$SERVICE_PID"
[ "$(cat "$MACHINE_DIR/ombrix-dns.pid" 2>/dev/null)" = "$SERVICE_PID" ] ||
  fail "the PID file holds '$(cat "$MACHINE_DIR/ombrix-dns.pid" 2>/dev/null)'"
for line in 'level=info msg="ombrix-dns 1.0.0 started on 127.0.0.1:53"' \
  'level=info msg="System DNS: Wi-Fi now asks 127.0.0.1 (before: DHCP)"' \
  'level=info msg="[DNS] resolve a.test A from udp://127.0.0.1:'"$KNOTD_PORT"'"'; do
  grep -qF "$line" "$SERVICE_LOG" || fail "the log lacks '$line': $(tail -5 "$SERVICE_LOG")"
done
grep -q '^time="[0-9][0-9]:[0-9][0-9]:[0-9][0-9]" level=' "$SERVICE_LOG" || fail "the log's lines are not of the log file's form"
events >"$WORK/events.txt"
echo "trace ombrix-dns 1.0.0 started on 127.0.0.1:53" >"$WORK/expected.txt"
diff -u "$WORK/expected.txt" "$WORK/events.txt" >"$WORK/events.diff" || fail "events: $(cat "$WORK/events.diff")"
end_case

begin_case "service stop: the adapters back, the PID file gone, a stopped event"
run stop 120 service stop
echo "Stopped the service ombrix-dns" >"$WORK/expected.txt"
expect_out stop 0 "$WORK/expected.txt"
check_registry "after the stop" "${BEFORE[@]}"
[ -e "$SAVED" ] && fail "the saved settings are still there"
[ -e "$MACHINE_DIR/ombrix-dns.pid" ] && fail "the PID file is still there"
run stopped-status 60 service status
status_lines "stopped" >"$WORK/expected.txt"
expect_out stopped-status 0 "$WORK/expected.txt"
grep -qF 'level=info msg="Stop requested by the service manager, shutting down..."' "$SERVICE_LOG" ||
  fail "no stop line in the log"
grep -qF 'level=info msg="System DNS: Ethernet back to 10.0.0.2,10.0.0.3"' "$SERVICE_LOG" || fail "no restore line in the log"
events | tail -n 1 >"$WORK/events.txt"
echo "trace ombrix-dns stopped" >"$WORK/expected.txt"
diff -u "$WORK/expected.txt" "$WORK/events.txt" >"$WORK/events.diff" || fail "events: $(cat "$WORK/events.diff")"
run stop-again 60 service stop
echo "The service ombrix-dns is not running" >"$WORK/expected.txt"
expect_out stop-again 0 "$WORK/expected.txt"
end_case

begin_case "a crashed service: wardel puts the adapters back; Wine's manager neither notices nor restarts it"
run start 120 service start
SERVICE_PID=$(process_in "$WORK/start.out")
check_registry "while it runs" "${SWITCHED[@]}"
victim=$(unix_pid 'ombrix-dns.exe service run')
if [ -z "$victim" ]; then
  fail "no process of the service found"
else
  kill -KILL "$victim"
  wait_registry 20 "${BEFORE[@]}" || check_registry "20 s after the crash" "${BEFORE[@]}"
  [ -e "$SAVED" ] && fail "wardel left the saved settings behind"
  # What Windows does after a crash: restart after 5 s (the first failure action). What Wine does:
  sleep 8
  [ -n "$(unix_pid 'ombrix-dns.exe service run')" ] && echo "    (Wine restarted the service by itself)"
  run crashed-status 60 service status
  status_lines "running (process $SERVICE_PID), but that process has ended" >"$WORK/expected.txt"
  expect_out crashed-status 0 "$WORK/expected.txt"
  # Asked to start, it runs again.
  run restart 120 service start
  grep -q '^Started the service ombrix-dns (process [0-9]*)' "$WORK/restart.out" || fail "restart: $(cat "$WORK/restart.out" "$WORK/restart.out.err")"
  expect_answer "UDP after the restart" "a.test. 3600 IN A 192.0.2.1" a.test A
  check_registry "after the restart" "${SWITCHED[@]}"
  run stop 120 service stop
  check_registry "after the stop" "${BEFORE[@]}"
fi
end_case

begin_case "a port in use: the start fails with the reason, in its status, the log and the event log"
# Another program holds 127.0.0.1:53 over TCP.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 53))
s.listen()
print("held", flush=True)
time.sleep(120)' >"$WORK/holder.out" 2>&1 &
HOLDER=$!
for _ in $(seq 50); do grep -qs held "$WORK/holder.out" && break; sleep 0.1; done
run fail-start 120 service start
# Wine has no text for WSAEADDRINUSE (10048); Windows' own stands in its place there.
echo "Error: the service ombrix-dns stopped while starting (exit code 10048: error 10048); see C:\\ProgramData\\ombrix-dns\\ombrix-dns.log and the Application event log" \
  >"$WORK/expected-err.txt"
expect_out fail-start 1 /dev/null "$WORK/expected-err.txt"
run fail-status 60 service status
status_lines "stopped (exit code 10048: error 10048)" >"$WORK/expected.txt"
expect_out fail-status 0 "$WORK/expected.txt"
REASON="Error: cannot listen on 127.0.0.1:53: listen tcp 127.0.0.1:53: bind: error 10048"
grep -qF "level=error msg=\"$REASON\"" "$SERVICE_LOG" || fail "the log lacks the reason: $(tail -3 "$SERVICE_LOG")"
events | tail -n 2 >"$WORK/events.txt"
printf '%s\n' "err $REASON" "err The system DNS is left as it is" >"$WORK/expected.txt"
diff -u "$WORK/expected.txt" "$WORK/events.txt" >"$WORK/events.diff" || fail "events: $(cat "$WORK/events.diff")"
check_registry "after the failed start" "${BEFORE[@]}"
[ -e "$SAVED" ] && fail "a failed start left saved settings"
kill "$HOLDER" 2>/dev/null
wait "$HOLDER" 2>/dev/null
end_case

begin_case "a slow start is reported as pending, with its check points, until the service runs"
# Without an upstream the service asks PowerShell which DNS server Windows uses: a stand-in that takes
# 10 s to answer (and names an address the suite never queries).
POWERSHELL=$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe
mkdir -p "$(dirname "$POWERSHELL")"
[ -f "$POWERSHELL" ] && mv "$POWERSHELL" "$WORK/wine-powershell.exe"
cp "$HELPERS/tool_stand_in.exe" "$POWERSHELL"
printf '0\r\n192.0.2.53\r\n' >"${POWERSHELL%.exe}.txt"
echo 10000 >"${POWERSHELL%.exe}.wait"
run uninstall-first 120 service uninstall
run install-slow 60 service install -l 127.0.0.1:53 --control-port "$CONTROL_PORT"
check_status "$ACTUAL_STATUS" 0 "service install" "$WORK/install-slow.out"
timeout 120 "$WINE64" "$APP" service start </dev/null >"$WORK/slow.out" 2>"$WORK/slow.out.err" &
starter=$!
# Wine's sc prints the state the service last reported: pending, with the wait hint of 10 s and a
# check point that grows while the start goes on. (Before the program reports, the manager's own
# start pending shows, without a hint.)
points=()
while kill -0 "$starter" 2>/dev/null; do
  wine_to "$WORK/sc.out" 30 sc query ombrix-dns
  if grep -q 'STATE *: 2 *START_PENDING' "$WORK/sc.out" && grep -q 'WAIT_HINT *: 0x2710' "$WORK/sc.out"; then
    points+=("$(sed -n 's/.*CHECKPOINT *: \(0x[0-9a-f]*\).*/\1/p' "$WORK/sc.out" | head -n 1)")
  fi
  sleep 0.5
done
wait "$starter"
check_status $? 0 "service start" "$WORK/slow.out"
echo "    check points seen while starting: ${points[*]:-none}"
if [ ${#points[@]} -lt 2 ] || [ "$((points[-1]))" -le "$((points[0]))" ]; then
  fail "no growing check point while the service started: ${points[*]:-none}"
fi
grep -qF 'level=info msg="No upstream specified, using system DNS: 192.0.2.53"' "$SERVICE_LOG" ||
  fail "the detection's line is not in the log"
wine_to "$WORK/sc.out" 30 sc query ombrix-dns
grep -q 'STATE *: 4 *RUNNING' "$WORK/sc.out" || fail "not running after the start: $(tr -d '\r' <"$WORK/sc.out")"
rm -f "$POWERSHELL" "${POWERSHELL%.exe}".*
[ -f "$WORK/wine-powershell.exe" ] && mv "$WORK/wine-powershell.exe" "$POWERSHELL"
run uninstall-slow 120 service uninstall
check_status "$ACTUAL_STATUS" 0 "service uninstall" "$WORK/uninstall-slow.out"
service_app install-again 60 service install "${INSTALL_ARGS[@]}"
check_status "$ACTUAL_STATUS" 0 "service install" "$WORK/install-again.out"
end_case

begin_case "service uninstall: a running service stops, gives the adapters back, and goes with its event source"
run start 120 service start
check_registry "before the uninstall" "${SWITCHED[@]}"
run uninstall 120 service uninstall
printf '%s\n' "Removed the service ombrix-dns" \
  "Its files stay in C:\\ProgramData\\ombrix-dns; delete that folder to remove them too" >"$WORK/expected.txt"
expect_out uninstall 0 "$WORK/expected.txt"
wine_to "$WORK/reg.out" 30 reg query "$SERVICE_KEY" /reg:64 && fail "the service key is still there"
wine_to "$WORK/reg.out" 30 reg query "$SOURCE_KEY" /reg:64 && fail "the event source is still there"
[ -f "$SERVICE_LOG" ] || fail "the log file went"
[ -n "$(unix_pid 'ombrix-dns.exe service run')" ] && fail "the service's process still runs"
run gone 30 service status
echo "Error: the service ombrix-dns is not installed" >"$WORK/expected-err.txt"
expect_out gone 1 /dev/null "$WORK/expected-err.txt"
check_registry "at the end" "${BEFORE[@]}"
end_case

finish_cases
