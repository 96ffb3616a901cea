#!/usr/bin/env bash
# Runs wardel.exe and dnsrestore.exe under Wine, in one throwaway 64-bit prefix, and checks every output
# line, the exit status and the registry each run leaves behind.
#
#   wine_suite.sh <dir with the shipped 32-bit wardel.exe and dnsrestore.exe>
#                 <dir with the 32-bit test helpers> <dir with the 64-bit programs and helpers>
#
# Word size. The shipped programs are 32-bit. Where this machine executes 32-bit programs, the suite
# runs them under wine, in a 64-bit prefix, as 64-bit Windows runs them (WOW64). Some kernels cannot
# execute 32-bit programs at all; there the suite runs every case against the 64-bit test builds of
# the same sources under wine64. OMBRIX_WINE_ARCH=32 or 64 picks by hand (64 exercises that path on a
# machine that could run 32-bit too). The first line of the output says which.
#
# What could differ between the word sizes, and where it is covered:
# - Registry views: 64-bit Windows redirects HKLM\SOFTWARE for 32-bit programs (Wow6432Node), but
#   shares HKLM\SYSTEM, where both programs read and write (Control\Class, Services\Tcpip), so the
#   programs need no KEY_WOW64_* flag and use none. The suite seeds and reads the registry through the
#   64-bit view (reg /reg:64), the one the system reads: in the 32-bit run every registry case checks
#   that the programs' values land there. A case checks that this prefix does keep the views apart,
#   without which those checks could not fail.
# - Calling conventions: __stdcall exists only at 32 bits. It matters for the function dnsrestore looks
#   up in dnsapi.dll (the flush cases), the stand-in service's callbacks, and the export names of the
#   stand-in DLLs (undecorated, checked statically for both word sizes).
# - Pointer-sized fields (SendMessageTimeout's DWORD_PTR result, the handles in PROCESS_INFORMATION and
#   the service structures) are laid out by the compiler for the word size under test; the cases that
#   reach them are noted.
# - The server that wardel watches is a 64-bit process: a 32-bit wardel watching it crosses word sizes,
#   which only the 32-bit run can show.
# Every case says which of these it depends on, or that it behaves the same at either word size.
#
# Where 32-bit programs cannot run, neither can the cases that exist only at 32 bits. The static checks
# of the shipped 32-bit files run everywhere; the behaviour cases run at the word size available; a
# 64-bit run names the 32-bit-only cases it could not run at the end, and never counts them as passed.
# Anything else that cannot run (Wine missing, a prefix that does not start) fails the suite.
#
# What Wine needs here, learnt the hard way: a Wine command's output never goes into a pipe that we
# wait to close (Wine's session processes inherit it and keep it open), so output goes to files, or to
# a FIFO read line by line; every call gets </dev/null (unless it is fed on purpose) and a timeout;
# one long-lived process keeps the prefix's services up for the whole run.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <32-bit program dir> <32-bit helper dir> <64-bit program and helper dir>" >&2
  exit 2
fi
BIN32=$(realpath "$1")
HELPERS32=$(realpath "$2")
DIR64=$(realpath "$3")
SUITE_STARTED=$SECONDS
# shellcheck source=tests/windows/wine_lib.sh
source "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/wine_lib.sh"

die() {
  echo "FATAL: $*" >&2
  exit 1
}

# The one line at the top: which word size runs, and why.
probe=$(bash "$(dirname "$0")/../../scripts/can-run-i386.sh")
probe_rc=$?
case "${OMBRIX_WINE_ARCH:-auto}" in
  auto)
    if [ $probe_rc -eq 0 ]; then
      BITS=32
      echo "wine suite: 32-bit builds under wine (this machine runs 32-bit programs: $probe)"
    elif [ $probe_rc -eq 1 ]; then
      BITS=64
      echo "wine suite: 64-bit builds under wine64 (this machine cannot run 32-bit programs: $probe)"
    else
      BITS=64
      echo "wine suite: 64-bit builds under wine64 (cannot tell whether 32-bit programs run: $probe)"
    fi
    ;;
  32 | 64)
    BITS=$OMBRIX_WINE_ARCH
    echo "wine suite: $BITS-bit builds under $([ "$BITS" = 32 ] && echo wine || echo wine64)" \
      "(OMBRIX_WINE_ARCH=$BITS; probe: $probe)"
    ;;
  *) die "OMBRIX_WINE_ARCH must be 32 or 64, not '$OMBRIX_WINE_ARCH'" ;;
esac

if [ "$BITS" = 32 ]; then
  WARDEL=$BIN32/wardel.exe
  DNSRESTORE=$BIN32/dnsrestore.exe
  HELPERS=$HELPERS32
  # The Debian wrapper falls back to wine64 when 32-bit Wine is missing, which cannot run these. It is
  # still the way in: it starts the loader with the shell's exec, where a direct start from timeout
  # (execvp) would hand a loader the kernel refuses to /bin/sh as a script.
  [ -x /usr/lib/wine/wine ] ||
    die "32-bit Wine (/usr/lib/wine/wine, package wine32:i386) is not installed: scripts/install-deps.sh test"
  WINE=$(command -v wine) || die "wine is not installed: scripts/install-deps.sh test"
else
  WARDEL=$DIR64/wardel.exe
  DNSRESTORE=$DIR64/dnsrestore.exe
  HELPERS=$DIR64
  WINE=/usr/lib/wine/wine64
  [ -x "$WINE" ] || die "64-bit Wine ($WINE, package wine64) is not installed: scripts/install-deps.sh test"
  # Every process Wine starts for us uses the 64-bit loader as well.
  export WINELOADER=$WINE
fi
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || die "$WINESERVER is not installed: scripts/install-deps.sh test"
export WINESERVER
SLEEPER=$HELPERS/sleeper.exe
SERVICE=$HELPERS/stand_in_service.exe
OBJDUMP=x86_64-w64-mingw32-objdump
command -v $OBJDUMP >/dev/null || die "$OBJDUMP is not installed: scripts/install-deps.sh run"

for f in "$BIN32/wardel.exe" "$BIN32/dnsrestore.exe" "$HELPERS32/dnsapi_flush_fails.dll" \
  "$HELPERS32/dnsapi_without_flush.dll" "$HELPERS32/sleeper.exe" "$HELPERS32/stand_in_service.exe" \
  "$DIR64/wardel.exe" "$DIR64/dnsrestore.exe" "$DIR64/dnsapi_flush_fails.dll" \
  "$DIR64/dnsapi_without_flush.dll" "$DIR64/sleeper.exe" "$DIR64/stand_in_service.exe"; do
  [ -f "$f" ] || die "missing $f"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-wine.XXXXXX")
export WINEPREFIX=$WORK/prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
KEEPER=

cleanup() {
  if [ -n "$KEEPER" ]; then
    kill "$KEEPER" 2>/dev/null
    wait "$KEEPER" 2>/dev/null
  fi
  timeout 30 "$WINESERVER" -k </dev/null >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------------
# Bookkeeping (begin_case, fail, end_case, wine_to, winpath, check_status and check_lines come from
# wine_lib.sh; wine_to runs $WINE)

NOT_RUN_CASES=()

# begin_32bit_case <name>: a case that exists only where the 32-bit programs run. Elsewhere it is
# named as not run and its body is left out (if begin_32bit_case ...; then ...; end_case; fi).
begin_32bit_case() {
  if [ "$BITS" = 32 ]; then
    begin_case "$1"
    return 0
  fi
  echo "--- $1"
  echo "    not run: it needs the 32-bit programs, and this run uses the 64-bit builds"
  NOT_RUN_CASES+=("$1")
  return 1
}

# ---------------------------------------------------------------------------------------------------
# Registry

CLASS_KEY='HKLM\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
IFACES_KEY='HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces'

# Every registry access of the suite goes through the 64-bit view, the one the system itself reads;
# HKLM\SYSTEM is the same in both views, so a 32-bit program's values must show up there too.
reg_call() {
  local out=$WORK/reg.out
  wine_to "$out" 30 reg "$@" /reg:64
}

# Replaces both registry trees by the seeded machine (machine_reg below).
seed_registry() {
  reg_call delete "$CLASS_KEY" /f
  reg_call delete "$IFACES_KEY" /f
  local file=$WORK/seed.reg
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    machine_reg
  } >"$file"
  reg_call import "$(winpath "$file")" || die "wine reg import failed: $(cat "$WORK/reg.out" "$WORK/reg.out.err")"
}

# Prints "<interface id>=<NameServer>" for every interface that has one, sorted; nothing for a missing
# Interfaces key.
name_servers() {
  local out=$WORK/query.out
  wine_to "$out" 30 reg query "$IFACES_KEY" /s /reg:64
  local rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 1 ] || die "wine reg query failed with status $rc"
  tr -d '\r' <"$out" | awk '
    /^HKEY_LOCAL_MACHINE\\/ { n = split($0, parts, "\\"); iface = parts[n]; next }
    /^    NameServer    REG_SZ    / { print iface "=" substr($0, length("    NameServer    REG_SZ    ") + 1) }
  ' | sort
}

# check_registry <expected lines "<id>=<value>", sorted by id>
check_registry() {
  local expected=$WORK/expected.reg.txt actual=$WORK/actual.reg.txt
  printf '%s\n' "$@" | sed '/^$/d' | sort >"$expected"
  name_servers >"$actual"
  if ! diff -u "$expected" "$actual" >"$actual.diff"; then
    fail "NameServer values differ:"
    sed 's/^/      /' "$actual.diff"
  fi
}

# A machine with six adapters: Wi-Fi and Ethernet with static servers, a virtual adapter on DHCP,
# names at and past the 255-character limit, an adapter without an id and one without an interface.
L255=$(printf 'L%.0s' $(seq 255))
M256=$(printf 'M%.0s' $(seq 256))
ID_WIFI='{A1111111-1111-1111-1111-111111111111}'
ID_ETH='{B2222222-2222-2222-2222-222222222222}'
ID_VIRT='{C3333333-3333-3333-3333-333333333333}'
ID_LONG='{D4444444-4444-4444-4444-444444444444}'
ID_TOOLONG='{E5555555-5555-5555-5555-555555555555}'
ID_GHOST='{F6666666-6666-6666-6666-666666666666}'
# Interface ids at and past the 127-character limit.
ID_127="{$(printf 'I%.0s' $(seq 125))}"
ID_128="{$(printf 'J%.0s' $(seq 126))}"

machine_reg() {
  local class='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}'
  local ifaces='HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces'
  cat <<EOF
[$class\\0000]
"DriverDesc"="Intel(R) Wi-Fi 6 AX201 160MHz"
"FriendlyName"="Wireless Network"
"NetCfgInstanceId"="$ID_WIFI"

[$class\\0001]
"DriverDesc"="Realtek PCIe GbE Family Controller"
"FriendlyName"="Ethernet"
"NetCfgInstanceId"="$ID_ETH"

[$class\\0002]
"DriverDesc"="Hyper-V Virtual Ethernet Adapter"
"NetCfgInstanceId"="$ID_VIRT"

[$class\\0003]
"DriverDesc"="No Id Adapter"
"NetCfgInstanceId"=""

[$class\\0004]
"DriverDesc"="$L255"
"NetCfgInstanceId"="$ID_LONG"

[$class\\0005]
"DriverDesc"="$M256"
"NetCfgInstanceId"="$ID_TOOLONG"

[$class\\0006]
"DriverDesc"="Ghost Adapter"
"NetCfgInstanceId"="$ID_GHOST"

[$class\\0007]
"DriverDesc"="Long Id Adapter"
"NetCfgInstanceId"="$ID_127"

[$class\\0008]
"DriverDesc"="Too Long Id Adapter"
"NetCfgInstanceId"="$ID_128"

[$ifaces\\$ID_WIFI]
"NameServer"="10.0.0.1"

[$ifaces\\$ID_ETH]
"NameServer"="10.0.0.2,10.0.0.3"

[$ifaces\\$ID_VIRT]

[$ifaces\\$ID_LONG]
"NameServer"="10.0.0.4"

[$ifaces\\$ID_TOOLONG]
"NameServer"="10.0.0.5"

[$ifaces\\$ID_127]
"NameServer"="10.0.0.6"

[$ifaces\\$ID_128]
"NameServer"="10.0.0.7"
EOF
}

MACHINE_BEFORE=("$ID_WIFI=10.0.0.1" "$ID_ETH=10.0.0.2,10.0.0.3" "$ID_LONG=10.0.0.4" "$ID_TOOLONG=10.0.0.5"
  "$ID_127=10.0.0.6" "$ID_128=10.0.0.7")

# machine_with <id> <value>: the seeded name servers with one interface's value replaced.
machine_with() {
  local id=$1 value=$2 entry
  for entry in "${MACHINE_BEFORE[@]}"; do
    if [ "${entry%%=*}" = "$id" ]; then
      echo "$id=$value"
    else
      echo "$entry"
    fi
  done
  if ! printf '%s\n' "${MACHINE_BEFORE[@]}" | grep -q "^$id="; then
    echo "$id=$value"
  fi
}

# ---------------------------------------------------------------------------------------------------
# Expected output

usage_text() {
  cat <<'EOF'
DNS Daemon - Monitor main process and restore DNS on exit

Usage: wardel.exe --monitor <PID> [--adapter <name>] [--dns <servers|dhcp>]
       wardel.exe --monitor <PID> --restore-file <path>

Parameters:
  --monitor <PID>    Main process ID to monitor (required)
  --adapter <name>   Network adapter name (default: WLAN)
  --dns <config>     DNS to restore: 'dhcp' or comma-separated IPs (default: dhcp)
  --restore-file <path>  Restore each adapter as saved by ombrix-dns --set-system-dns

Examples:
  wardel.exe --monitor 12345 --adapter WLAN --dns dhcp
  wardel.exe --monitor 12345 --adapter "Ethernet" --dns "8.8.8.8,114.114.114.114"
EOF
}

# banner <pid> <adapter> <dns>
banner() {
  echo "========================================"
  echo "  DNS Daemon"
  echo "  Monitoring PID: $1"
  echo "  Adapter: $2"
  echo "  Restore DNS: $3"
  echo "========================================"
}

# restore_head <adapter> <dns>
restore_head() {
  echo "[Daemon] Restoring DNS configuration..."
  echo "[Daemon] Adapter: $1"
  echo "[Daemon] DNS: $2"
}

# Process ids in Wine are small multiples of four handed out from the lowest free one; this one is
# never reached, so it names no process (an ended process's id may go to the next process started).
NO_SUCH_PID=99996

# run_wardel_gone <expected file> <args...>: wardel with a process id that does not exist.
run_wardel_gone() {
  local expected=$1
  shift
  local out=$WORK/wardel.out
  wine_to "$out" 60 "$WARDEL" "$@"
  check_status $? 0 wardel "$out"
  check_lines "$out" "$expected"
}

# ---------------------------------------------------------------------------------------------------
# Static checks: the files are read, not run, so they hold at either word size and on every machine.

# The system DLLs the programs use today; anything else would have to be shipped beside them. wardel
# reads its UTF-16 command line through SHELL32 (a --restore-file path may hold any character).
SYSTEM_DLLS="ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL USER32.DLL"
WARDEL_DLLS="ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL SHELL32.DLL USER32.DLL"

# check_pe <file> <file format> <optional-header magic> <architecture> [<imported DLLs>]
check_pe() {
  local file=$1 format=$2 magic=$3 arch=$4 dlls=${5:-}
  local name out=$WORK/objdump.txt
  name=$(basename "$file")
  if ! $OBJDUMP -p -f "$file" >"$out" 2>&1; then
    fail "objdump cannot read $name"
    return
  fi
  grep -q "file format $format\$" "$out" || fail "$name is not $format: $(grep -m1 'file format' "$out")"
  grep -q "^Magic[[:space:]]*$magic" "$out" || fail "$name's optional header is not $magic: $(grep -m1 ^Magic "$out")"
  grep -q "^architecture: $arch," "$out" || fail "$name is not for $arch: $(grep -m1 ^architecture "$out")"
  if [ -n "$dlls" ]; then
    local actual
    actual=$(sed -n 's/^\tDLL Name: //p' "$out" | tr '[:lower:]' '[:upper:]' | sort | xargs)
    [ "$actual" = "$dlls" ] || fail "$name imports $actual, expected $dlls"
  fi
}

# exports_of <dll>: its exported names, one a line.
exports_of() {
  $OBJDUMP -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p'
}

begin_case "the shipped programs are PE32 for i386 and import only the system DLLs they use today"
check_pe "$BIN32/wardel.exe" pei-i386 "010b" i386 "$WARDEL_DLLS"
check_pe "$BIN32/dnsrestore.exe" pei-i386 "010b" i386 "$SYSTEM_DLLS"
end_case

begin_case "the 64-bit test builds are PE32+ for x86-64 with the same imports"
check_pe "$DIR64/wardel.exe" pei-x86-64 "020b" i386:x86-64 "$WARDEL_DLLS"
check_pe "$DIR64/dnsrestore.exe" pei-x86-64 "020b" i386:x86-64 "$SYSTEM_DLLS"
for exe in "$DIR64/sleeper.exe" "$DIR64/stand_in_service.exe" "$DIR64/dnsapi_flush_fails.dll" \
  "$DIR64/dnsapi_without_flush.dll"; do
  check_pe "$exe" pei-x86-64 "020b" i386:x86-64
done
end_case

# A 32-bit __stdcall export is decorated (_DnsFlushResolverCache@0) unless the link strips it, and
# GetProcAddress looks up the plain name: a 64-bit run would never see that go wrong.
begin_case "the stand-in dnsapi.dll files export the plain function names at both word sizes"
for dir in "$HELPERS32" "$DIR64"; do
  [ "$(exports_of "$dir/dnsapi_flush_fails.dll" | xargs)" = DnsFlushResolverCache ] ||
    fail "$dir/dnsapi_flush_fails.dll exports: $(exports_of "$dir/dnsapi_flush_fails.dll" | xargs)"
  [ "$(exports_of "$dir/dnsapi_without_flush.dll" | xargs)" = DnsQueryConfig ] ||
    fail "$dir/dnsapi_without_flush.dll exports: $(exports_of "$dir/dnsapi_without_flush.dll" | xargs)"
done
end_case

# ---------------------------------------------------------------------------------------------------
# The prefix

echo "creating Wine prefix in $WINEPREFIX"
timeout 300 "$WINE" wineboot -i </dev/null >"$WORK/wineboot.log" 2>&1 ||
  die "wineboot failed: $(tail -5 "$WORK/wineboot.log")"
timeout 120 "$WINESERVER" -w </dev/null >/dev/null 2>&1 || die "wineserver -w did not return"
timeout 900 "$WINE" "$SLEEPER" keep 900 </dev/null >"$WORK/keeper.log" 2>&1 &
KEEPER=$!

# ---------------------------------------------------------------------------------------------------
# Cases, one after another in the one prefix.

# The 64-bit reg.exe reaches both views (/reg:32, /reg:64), so this runs at either word size.
begin_case "the prefix keeps HKLM\\SOFTWARE apart per word size and shares HKLM\\SYSTEM"
CANARY='HKLM\SOFTWARE\OmbrixViewCanary'
SHARED="$IFACES_KEY\\{00000000-0000-0000-0000-0000000000AA}"
wine_to "$WORK/view.out" 30 reg add "$CANARY" /v Probe /d 32 /reg:32 /f || fail "reg add /reg:32 failed"
wine_to "$WORK/view.out" 30 reg query "$CANARY" /reg:32 || fail "the 32-bit view lost the value just written"
wine_to "$WORK/view.out" 30 reg query "$CANARY" /reg:64 &&
  fail "a value written to the 32-bit view of HKLM\\SOFTWARE shows in the 64-bit view: the views are not apart"
wine_to "$WORK/view.out" 30 reg add "$SHARED" /v NameServer /d 10.9.9.9 /reg:32 /f || fail "reg add /reg:32 failed"
name_servers | grep -qx '{00000000-0000-0000-0000-0000000000AA}=10.9.9.9' ||
  fail "a NameServer written through the 32-bit view does not show in the 64-bit view"
wine_to "$WORK/view.out" 30 reg delete "$CANARY" /f /reg:32
reg_call delete "$SHARED" /f
end_case

# Word size: the same at either (command line and console only).
begin_case "wardel: usage text and status 1 without a process id"
usage_text >"$WORK/usage.txt"
for args in "" "--monitor abc" "--monitor" "--monitor 0 --adapter Ethernet" "--dns dhcp --monitor"; do
  # shellcheck disable=SC2086  # the table's words are the arguments
  wine_to "$WORK/usage.out" 30 "$WARDEL" $args
  check_status $? 1 "wardel $args" "$WORK/usage.out"
  check_lines "$WORK/usage.out" "$WORK/usage.txt"
done
end_case

# Word size, for every case that reads or writes the adapters' keys: the registry view (see the top),
# and the pointer-sized result of the network-change broadcast after a write.
begin_case "wardel: DHCP restore without an Interfaces key reports the failure"
reg_call delete "$CLASS_KEY" /f
reg_call delete "$IFACES_KEY" /f
{
  banner $NO_SUCH_PID WLAN dhcp
  echo "[Daemon] Target process not found, restoring DNS immediately..."
  restore_head WLAN dhcp
  echo "[Daemon] Restoring DNS to DHCP..."
  echo "[Daemon] Failed to open Interfaces key"
  echo "[Daemon] Failed to set DNS to DHCP."
  echo "[Daemon] DNS restore complete."
} >"$WORK/expected.txt"
run_wardel_gone "$WORK/expected.txt" --monitor $NO_SUCH_PID
end_case

# Word size: the registry view, and the flush through a function pointer (__stdcall at 32 bits).
begin_case "dnsrestore: no Interfaces key, no DNS Client service, stdin at end of file"
{
  echo "=== DNS Restore Tool ==="
  echo "Restoring system DNS settings (via Windows API)..."
  echo ""
  echo "[1/3] Resetting DNS to DHCP..."
  echo "  Failed to open Interfaces registry key."
  echo "  No adapters found or failed to reset DNS."
  echo ""
  echo "[2/3] Starting DNS Client service..."
  echo "  DNS Client service does not exist on this system."
  echo ""
  echo "[3/3] Flushing DNS cache..."
  echo "FLUSH"
  echo ""
  echo "DNS restore complete!"
  echo "Press Enter to exit..."
} >"$WORK/expected.txt"
wine_to "$WORK/restore.out" 60 "$DNSRESTORE"
check_status $? 0 dnsrestore "$WORK/restore.out"
# Wine's own DnsFlushResolverCache returns whatever is in a register: either report line may come, but
# exactly one of them must.
sed -i -E 's/^  (DNS cache flushed\.|Failed to flush DNS cache\.)\r$/FLUSH\r/' "$WORK/restore.out"
check_lines "$WORK/restore.out" "$WORK/expected.txt"
end_case

seed_registry

# Word size: the same at either (the suite's own reg.exe, in the 64-bit view).
begin_case "wardel: the seeded registry reads back as written"
check_registry "${MACHINE_BEFORE[@]}"
end_case

begin_case "wardel: --dns dhcp (and empty) removes every NameServer, whatever the adapter"
for dns in dhcp ""; do
  seed_registry
  {
    banner $NO_SUCH_PID Ethernet "$dns"
    echo "[Daemon] Target process not found, restoring DNS immediately..."
    restore_head Ethernet "$dns"
    echo "[Daemon] Restoring DNS to DHCP..."
    echo "[Daemon] DNS set to DHCP successfully."
    echo "[Daemon] DNS restore complete."
  } >"$WORK/expected.txt"
  run_wardel_gone "$WORK/expected.txt" --adapter Ethernet --monitor $NO_SUCH_PID --dns "$dns"
  check_registry
done
end_case

begin_case "wardel: a list goes to the adapter named by DriverDesc or FriendlyName, nowhere else"
# adapter | --dns | interface written | value written
while IFS='|' read -r adapter dns id value; do
  seed_registry
  {
    banner $NO_SUCH_PID "$adapter" "$dns"
    echo "[Daemon] Target process not found, restoring DNS immediately..."
    restore_head "$adapter" "$dns"
    echo "[Daemon] Restoring DNS to: $dns"
    echo "[Daemon] DNS set successfully for adapter: $adapter"
    echo "[Daemon] DNS restore complete."
  } >"$WORK/expected.txt"
  run_wardel_gone "$WORK/expected.txt" --monitor $NO_SUCH_PID --adapter "$adapter" --dns "$dns"
  mapfile -t after < <(machine_with "$id" "$value")
  check_registry "${after[@]}"
done <<EOF
Realtek PCIe GbE Family Controller|8.8.8.8,,1.1.1.1|$ID_ETH|8.8.8.8,1.1.1.1
Ethernet|9.9.9.9|$ID_ETH|9.9.9.9
Wireless Network|,1.0.0.1 , 8.8.4.4,|$ID_WIFI|1.0.0.1 , 8.8.4.4
Hyper-V Virtual Ethernet Adapter|DHCP|$ID_VIRT|DHCP
$L255|8.8.8.8|$ID_LONG|8.8.8.8
Long Id Adapter|8.8.8.8|$ID_127|8.8.8.8
EOF
end_case

begin_case "wardel: an unknown adapter falls back to DHCP on every interface"
# Matching is exact and case-sensitive; a description past 255 characters or an id past 127 cannot be
# read, and an adapter without an interface id cannot be used.
for adapter in WLAN ethernet "$M256" "No Id Adapter" "Too Long Id Adapter"; do
  seed_registry
  {
    banner $NO_SUCH_PID "$adapter" "8.8.8.8,1.1.1.1"
    echo "[Daemon] Target process not found, restoring DNS immediately..."
    restore_head "$adapter" "8.8.8.8,1.1.1.1"
    echo "[Daemon] Restoring DNS to: 8.8.8.8,1.1.1.1"
    echo "[Daemon] Adapter not found: $adapter, falling back to all adapters."
    echo "[Daemon] DNS restore complete."
  } >"$WORK/expected.txt"
  run_wardel_gone "$WORK/expected.txt" --monitor $NO_SUCH_PID --adapter "$adapter" --dns "8.8.8.8,1.1.1.1"
  check_registry
done
end_case

begin_case "wardel: an adapter whose interface key is missing"
seed_registry
{
  banner $NO_SUCH_PID "Ghost Adapter" "8.8.8.8"
  echo "[Daemon] Target process not found, restoring DNS immediately..."
  restore_head "Ghost Adapter" "8.8.8.8"
  echo "[Daemon] Restoring DNS to: 8.8.8.8"
  echo "[Daemon] Failed to open adapter registry: $ID_GHOST"
  echo "[Daemon] Failed to set DNS for adapter: Ghost Adapter"
  echo "[Daemon] DNS restore complete."
} >"$WORK/expected.txt"
run_wardel_gone "$WORK/expected.txt" --monitor $NO_SUCH_PID --adapter "Ghost Adapter" --dns 8.8.8.8
check_registry "${MACHINE_BEFORE[@]}"
end_case

begin_case "wardel: a list of only commas changes nothing"
seed_registry
{
  banner $NO_SUCH_PID Ethernet ",,,"
  echo "[Daemon] Target process not found, restoring DNS immediately..."
  restore_head Ethernet ",,,"
  echo "[Daemon] DNS restore complete."
} >"$WORK/expected.txt"
run_wardel_gone "$WORK/expected.txt" --monitor $NO_SUCH_PID --adapter Ethernet --dns ",,,"
check_registry "${MACHINE_BEFORE[@]}"
end_case

POLL_LIMIT_MS=${POLL_LIMIT_MS:-8000}

# watch_case <sleeper.exe> <exit code> <seconds the exit code stays readable> <adapter> <dns>
# Starts a sleeper (of the word size of the given sleeper.exe), starts wardel on it and reads wardel's output line by line through a FIFO; once
# wardel says it is watching, the sleeper is ended with the exit code, by a helper that keeps a handle
# to it open for the given time. Wardel must notice within one poll: the helper must still be holding
# the handle when wardel is done.
watch_case() {
  local sleeper=$1 code=$2 hold=$3 adapter=$4 dns=$5
  local pidfile=$WORK/sleeper.pid out=$WORK/watch.out fifo=$WORK/watch.fifo
  rm -f "$pidfile" "$out" "$fifo"
  wine_to "$WORK/spawn.out" 60 "$sleeper" spawn "$(winpath "$pidfile")" 120 ||
    die "sleeper did not start: $(cat "$WORK/spawn.out.err")"
  local pid
  pid=$(cat "$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || die "sleeper wrote '$pid' as its process id"

  mkfifo "$fifo"
  timeout 120 "$WINE" "$WARDEL" --monitor "$pid" --adapter "$adapter" --dns "$dns" </dev/null >"$fifo" 2>"$out.err" &
  local wardel=$! ender='' line='' last='' ended_at=0 seen_ms=-1
  exec {fd}<"$fifo"
  while IFS= read -r -t 30 -u "$fd" line; do
    printf '%s\n' "$line" >>"$out"
    last=${line%$'\r'}
    if [ "$last" = "[Daemon] Monitoring started, checking every 2 seconds..." ]; then
      timeout 120 "$WINE" "$sleeper" end "$pid" "$code" "$hold" </dev/null >"$WORK/end.out" 2>&1 &
      ender=$!
      ended_at=$(date +%s%N)
    fi
    if [ "$last" = "[Daemon] Main process (PID: $pid) has exited!" ] && [ -n "$ender" ]; then
      seen_ms=$((($(date +%s%N) - ended_at) / 1000000))
    fi
    [ "$last" = "[Daemon] Daemon exiting." ] && break
  done
  wait "$wardel"
  local status=$?
  if [ -n "$ender" ] && [ "$hold" -gt 0 ]; then
    kill -0 "$ender" 2>/dev/null ||
      fail "wardel saw the exit only after the handle holding the exit code $code was closed"
  fi
  # Whatever wardel wrote after its last line is still in the FIFO: take it along.
  while IFS= read -r -t 1 -u "$fd" line; do printf '%s\n' "$line" >>"$out"; done
  exec {fd}<&-
  if [ -n "$ender" ]; then
    kill "$ender" 2>/dev/null
    wait "$ender" 2>/dev/null
    grep -q "^ended $code" "$WORK/end.out" || fail "the sleeper did not end with code $code: $(cat "$WORK/end.out")"
  else
    fail "wardel never said it was watching"
  fi
  echo "    exit reported $seen_ms ms after the ending helper was started"
  # One poll is 2 s; the rest is room for starting the helper that ends the process on a busy machine.
  if [ "$seen_ms" -lt 0 ] || [ "$seen_ms" -gt "$POLL_LIMIT_MS" ]; then
    fail "wardel reported the exit $seen_ms ms after the process was ended (limit $POLL_LIMIT_MS ms)"
  fi
  check_status $status 0 wardel "$out"
  {
    banner "$pid" "$adapter" "$dns"
    echo "[Daemon] Monitoring started, checking every 2 seconds..."
    echo "[Daemon] Main process (PID: $pid) has exited!"
    restore_head "$adapter" "$dns"
    if [ "$dns" = dhcp ]; then
      echo "[Daemon] Restoring DNS to DHCP..."
      echo "[Daemon] DNS set to DHCP successfully."
    else
      echo "[Daemon] Restoring DNS to: $dns"
      echo "[Daemon] DNS set successfully for adapter: $adapter"
    fi
    echo "[Daemon] DNS restore complete."
    echo "[Daemon] Daemon exiting."
  } >"$WORK/expected.txt"
  check_lines "$out" "$WORK/expected.txt"
}

# Word size: the same at either (process handles and exit codes), apart from the case after these three.
begin_case "wardel: a watched process that exits is seen within one poll"
seed_registry
watch_case "$SLEEPER" 0 0 WLAN dhcp
check_registry
end_case

begin_case "wardel: a watched process whose exit code stays readable"
seed_registry
watch_case "$SLEEPER" 1 60 Ethernet "8.8.8.8,1.1.1.1"
mapfile -t after < <(machine_with "$ID_ETH" "8.8.8.8,1.1.1.1")
check_registry "${after[@]}"
end_case

begin_case "wardel: a watched process that exits with code 259 (STILL_ACTIVE) is seen as gone"
seed_registry
watch_case "$SLEEPER" 259 60 WLAN dhcp
check_registry
end_case

# The server is a 64-bit process: the shipped 32-bit wardel opens, queries and waits on a process of the
# other word size, which only a run of the 32-bit programs can show.
if begin_32bit_case "wardel (32-bit) watches a 64-bit process that exits with code 259"; then
  seed_registry
  watch_case "$DIR64/sleeper.exe" 259 60 Ethernet "9.9.9.9"
  mapfile -t after < <(machine_with "$ID_ETH" "9.9.9.9")
  check_registry "${after[@]}"
  end_case
fi

# ---------------------------------------------------------------------------------------------------
# dnsrestore

# restore_expected <service lines...> (the flush line is FLUSH, see below)
restore_expected() {
  echo "=== DNS Restore Tool ==="
  echo "Restoring system DNS settings (via Windows API)..."
  echo ""
  echo "[1/3] Resetting DNS to DHCP..."
  echo "  DNS reset to DHCP successfully."
  echo ""
  echo "[2/3] Starting DNS Client service..."
  printf '%s\n' "$@"
  echo ""
  echo "[3/3] Flushing DNS cache..."
  echo "FLUSH"
  echo ""
  echo "DNS restore complete!"
  echo "Press Enter to exit..."
}

# run_restore <expected file> [dir of a dnsapi.dll to load instead of Wine's]
run_restore() {
  local expected=$1 dll_dir=${2:-}
  local out=$WORK/restore.out exe=$DNSRESTORE
  if [ -n "$dll_dir" ]; then
    cp "$DNSRESTORE" "$dll_dir/dnsrestore.exe"
    exe=$dll_dir/dnsrestore.exe
    WINEDLLOVERRIDES="mscoree,mshtml=;dnsapi=n" wine_to "$out" 60 "$exe"
  else
    wine_to "$out" 60 "$exe"
  fi
  check_status $? 0 dnsrestore "$out"
  [ -n "$dll_dir" ] || sed -i -E 's/^  (DNS cache flushed\.|Failed to flush DNS cache\.)\r$/FLUSH\r/' "$out"
  check_lines "$out" "$expected"
}

sc_call() {
  wine_to "$WORK/sc.out" 60 sc "$@" || fail "sc $* failed: $(tr -d '\r' <"$WORK/sc.out")"
}

# install_service <mode>: (re)registers the stand-in as "Dnscache"; Wine's sc has no "config".
install_service() {
  wine_to "$WORK/sc.out" 60 sc stop Dnscache
  wine_to "$WORK/sc.out" 60 sc delete Dnscache
  sc_call create Dnscache binpath= "$(winpath "$SERVICE") $1"
}

# Word size: the registry view and the change broadcast, as for wardel.
begin_case "dnsrestore: every NameServer removed, no DNS Client service"
seed_registry
restore_expected "  DNS Client service does not exist on this system." >"$WORK/expected.txt"
run_restore "$WORK/expected.txt"
check_registry
end_case

begin_case "dnsrestore: interfaces that had no NameServer count as reset"
run_restore "$WORK/expected.txt"
check_registry
end_case

# Word size, for the service cases: the stand-in's service callbacks are __stdcall at 32 bits, and the
# status structures are read at the word size under test; the service manager behaves the same.
begin_case "dnsrestore: starts the DNS Client service, then finds it running"
install_service running
restore_expected "  Starting DNS Client service..." "  DNS Client service started successfully." \
  >"$WORK/expected.txt"
run_restore "$WORK/expected.txt"
restore_expected "  DNS Client service is already running." >"$WORK/expected.txt"
run_restore "$WORK/expected.txt"
end_case

begin_case "dnsrestore: a service that stops while starting"
install_service fails
restore_expected "  Starting DNS Client service..." "  DNS Client service failed to start." >"$WORK/expected.txt"
run_restore "$WORK/expected.txt"
end_case

begin_case "dnsrestore: a service whose start request is refused"
install_service quits
# Wine's answer to a service process that ends without reaching its dispatcher.
restore_expected "  Starting DNS Client service..." "  Failed to start DNS Client service (error 1053)." \
  >"$WORK/expected.txt"
run_restore "$WORK/expected.txt"
end_case

begin_case "dnsrestore: a service left pending ends the step silently after 15 polls"
install_service pending
restore_expected "  Starting DNS Client service..." >"$WORK/expected.txt"
started=$SECONDS
run_restore "$WORK/expected.txt"
[ $((SECONDS - started)) -ge 14 ] || fail "the wait for the pending service lasted only $((SECONDS - started)) s"
wine_to "$WORK/sc.out" 60 sc stop Dnscache
wine_to "$WORK/sc.out" 60 sc delete Dnscache
end_case

# Word size: at 32 bits the looked-up function is called as __stdcall (a pointer type without WINAPI
# would unbalance the stack) and the stand-in's export must be undecorated; a 64-bit run shows neither.
begin_case "dnsrestore: the flush result, and a dnsapi.dll without the function"
mkdir -p "$WORK/flush_fails" "$WORK/no_flush"
cp "$HELPERS/dnsapi_flush_fails.dll" "$WORK/flush_fails/dnsapi.dll"
cp "$HELPERS/dnsapi_without_flush.dll" "$WORK/no_flush/dnsapi.dll"
restore_expected "  DNS Client service does not exist on this system." |
  sed 's/^FLUSH$/  Failed to flush DNS cache./' >"$WORK/expected.txt"
run_restore "$WORK/expected.txt" "$WORK/flush_fails"
restore_expected "  DNS Client service does not exist on this system." | sed '/^FLUSH$/d' >"$WORK/expected.txt"
run_restore "$WORK/expected.txt" "$WORK/no_flush"
end_case

# Word size: the same at either (console input), apart from the registry view of its first step.
begin_case "dnsrestore: waits for Enter before it ends"
seed_registry
in_fifo=$WORK/stdin.fifo
out_fifo=$WORK/stdout.fifo
rm -f "$in_fifo" "$out_fifo" "$WORK/restore.out"
mkfifo "$in_fifo" "$out_fifo"
timeout 120 "$WINE" "$DNSRESTORE" <"$in_fifo" >"$out_fifo" 2>"$WORK/restore.out.err" &
restore_pid=$!
exec {in_fd}>"$in_fifo"
exec {out_fd}<"$out_fifo"
while IFS= read -r -t 30 -u "$out_fd" line; do
  printf '%s\n' "$line" >>"$WORK/restore.out"
  [ "${line%$'\r'}" = "Press Enter to exit..." ] && break
done
kill -0 "$restore_pid" 2>/dev/null || fail "dnsrestore ended before Enter was pressed"
printf '\n' >&"$in_fd"
wait "$restore_pid"
check_status $? 0 dnsrestore "$WORK/restore.out"
exec {in_fd}>&- {out_fd}<&-
sed -i -E 's/^  (DNS cache flushed\.|Failed to flush DNS cache\.)\r$/FLUSH\r/' "$WORK/restore.out"
restore_expected "  DNS Client service does not exist on this system." >"$WORK/expected.txt"
check_lines "$WORK/restore.out" "$WORK/expected.txt"
check_registry
end_case

echo
if [ ${#NOT_RUN_CASES[@]} -gt 0 ]; then
  echo "not run with the 64-bit builds (they exist only where the 32-bit programs run):"
  printf '  %s\n' "${NOT_RUN_CASES[@]}"
fi
if [ ${#FAILED_CASES[@]} -gt 0 ]; then
  echo "FAILED ${#FAILED_CASES[@]} of $CASES_RUN case(s) ($BITS-bit builds, $((SECONDS - SUITE_STARTED)) s):"
  printf '  %s\n' "${FAILED_CASES[@]}"
  exit 1
fi
echo "all $CASES_RUN cases passed ($BITS-bit builds, $((SECONDS - SUITE_STARTED)) s)"
