# shellcheck shell=bash
# What the Wine test scripts share: a throwaway 64-bit prefix, Windows programs run with their output
# in files, knotd on a free loopback port, and the bookkeeping of checked cases. Source it.
#
# What Wine needs, learnt the hard way: a Wine command's output never goes into a pipe that we wait to
# close (Wine's session processes inherit it and keep it open), so output goes to files; every call
# gets </dev/null and a time limit; only our own prefix's wineserver is ever stopped.
#
# WINE is the loader that wine_to uses: 64-bit Wine unless the script sets another (the 32-bit run
# of the tools' suite does).

WINE64=/usr/lib/wine/wine64
WINESERVER64=/usr/lib/wine/wineserver64

# Installs 64-bit Wine when it is missing (scripts/install-deps.sh normally has).
ensure_wine64() {
  [ -x "$WINE64" ] && return 0
  local sudo=
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q -o DPkg::Lock::Timeout=900 \
    --no-install-recommends wine64 >&2
}

# use_prefix <dir>: this shell's Wine calls use a new 64-bit prefix there, quietly and without a
# display. The 64-bit server and loader are named outright: the wrappers in /usr/bin would pick the
# 32-bit ones, which some kernels here cannot execute.
use_prefix() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINESERVER=$WINESERVER64 WINELOADER=$WINE64
  unset DISPLAY WAYLAND_DISPLAY
}

# Creates the prefix and waits until its first session has settled.
init_prefix() {
  timeout 300 "${WINE:-$WINE64}" wineboot -i </dev/null >"$WINEPREFIX.wineboot.log" 2>&1 || {
    echo "wineboot failed: $(tail -5 "$WINEPREFIX.wineboot.log")" >&2
    return 1
  }
  timeout 120 "$WINESERVER64" -w </dev/null >/dev/null 2>&1 || {
    echo "wineserver -w did not return" >&2
    return 1
  }
}

# Stops this prefix's Wine server and waits until it is gone, so that its files can be removed.
stop_prefix() {
  [ -d "${WINEPREFIX:-}" ] || return 0
  timeout 30 "$WINESERVER64" -k </dev/null >/dev/null 2>&1
  timeout 30 "$WINESERVER64" -w </dev/null >/dev/null 2>&1
}

# Windows path of a file of ours (Wine maps Z: to the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# wine_to <out file> <seconds> <program> [args...]: runs a Windows program, stdout to the file, stderr
# beside it (<out file>.err); returns the program's exit status (124 on time-out).
# Wine's own complaints ("wine client error:…", seen now and then on a loaded machine) are not the
# program's output: they are kept apart in $out.wine.
wine_to() {
  local out=$1 secs=$2 rc
  shift 2
  timeout "$secs" "${WINE:-$WINE64}" "$@" </dev/null >"$out" 2>"$out.err"
  rc=$?
  grep '^wine client error:' "$out.err" >"$out.wine"
  sed -i '/^wine client error:/d' "$out.err"
  return $rc
}

# A port that was free on 127.0.0.1 for both UDP and TCP a moment ago, below the ephemeral range.
free_loopback_port() {
  python3 - <<'EOF'
import random, socket
for _ in range(200):
    port = random.randint(20000, 32000)
    try:
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break
EOF
}

# start_knotd <dir> <name> <A address>: knotd on a free loopback port serving the zone "test." read
# from standard input (zone-file lines). Sets KNOTD_PORT and KNOTD_PID, and waits until <name> A
# answers <A address>. Stop it with stop_knotd.
KNOTD_PID=
KNOTD_PORT=
start_knotd() {
  local dir=$1 probe_name=$2 probe_answer=$3 knotd
  mkdir -p "$dir/db"
  cat >"$dir/test.zone"
  knotd=$(command -v knotd || echo /usr/sbin/knotd)
  local _
  for _ in 1 2 3; do
    KNOTD_PORT=$(free_loopback_port)
    [ -n "$KNOTD_PORT" ] || return 1
    cat >"$dir/knot.conf" <<EOF
server:
    rundir: "$dir"
    listen: 127.0.0.1@$KNOTD_PORT
    udp-workers: 1
    tcp-workers: 1
    background-workers: 1
control:
    listen: "$dir/knot.sock"
database:
    storage: "$dir/db"
log:
  - target: stderr
    any: warning
template:
  - id: default
    storage: "$dir"
    zonefile-sync: -1
    journal-content: none
zone:
  - domain: test.
    file: "$dir/test.zone"
EOF
    "$knotd" -c "$dir/knot.conf" </dev/null >"$dir/knotd.log" 2>&1 &
    KNOTD_PID=$!
    local i
    for ((i = 0; i < 50; i++)); do
      [ "$(kdig @127.0.0.1 -p "$KNOTD_PORT" "$probe_name" A +short +timeout=1 +retry=0 2>/dev/null)" = "$probe_answer" ] &&
        return 0
      kill -0 "$KNOTD_PID" 2>/dev/null || break
      sleep 0.2
    done
    # The port may have been taken meanwhile: try another.
    stop_knotd
  done
  echo "knotd did not answer: $(cat "$dir/knotd.log")" >&2
  return 1
}

# The zone "test." that the scripts serve: its SOA and NS, ns.test. and a.test. A 192.0.2.1, then any
# further zone-file lines given.
test_zone() {
  cat <<'EOF'
$ORIGIN test.
$TTL 3600
@ SOA ns.test. hostmaster.test. 1 3600 600 86400 60
@ NS ns.test.
ns A 127.0.0.1
a A 192.0.2.1
EOF
  [ $# -eq 0 ] || printf '%s\n' "$@"
}

stop_knotd() {
  if [ -n "$KNOTD_PID" ]; then
    kill "$KNOTD_PID" 2>/dev/null
    wait "$KNOTD_PID" 2>/dev/null
    KNOTD_PID=
  fi
}

# ---------------------------------------------------------------------------------------------------
# Checked cases: begin_case, any number of fail, end_case; finish_cases prints the summary and gives
# the suite's status.

FAILED_CASES=()
CASES_RUN=0
CASE=
CASE_OK=1

begin_case() {
  CASE=$1
  CASE_OK=1
  CASES_RUN=$((CASES_RUN + 1))
  echo "--- $CASE"
}

fail() {
  echo "    FAIL: $*"
  CASE_OK=0
}

end_case() {
  if [ "$CASE_OK" -eq 1 ]; then
    echo "    ok"
  else
    FAILED_CASES+=("$CASE")
  fi
}

finish_cases() {
  echo
  if [ ${#FAILED_CASES[@]} -gt 0 ]; then
    echo "FAILED ${#FAILED_CASES[@]} of $CASES_RUN case(s):"
    printf '  %s\n' "${FAILED_CASES[@]}"
    return 1
  fi
  echo "all $CASES_RUN cases passed"
}

# check_status <actual> <expected> <what> [<out file>]
check_status() {
  [ "$1" -eq "$2" ] || fail "$3 exited with status $1, expected $2 ($(head -c 300 "${4:-/dev/null}.err" 2>/dev/null))"
}

# check_lines <file> <expected file> [what]: the lines of a Windows program's output, exactly; each
# must end in CR LF, as a Windows console program's text output does.
check_lines() {
  local out=$1 expected=$2 what=${3:-output}
  if grep -q -v $'\r$' "$out"; then
    fail "$what has lines without CR LF"
  fi
  if ! diff -u "$expected" <(tr -d '\r' <"$out") >"$out.diff"; then
    fail "$what differs from the expected lines:"
    sed 's/^/      /' "$out.diff"
  fi
}
