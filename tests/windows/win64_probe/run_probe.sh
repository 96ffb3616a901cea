#!/usr/bin/env bash
# Proves the Windows build of the server's libraries end to end: builds them (or finds them cached),
# cross-builds the probe against them, checks that it imports only Windows system DLLs, and runs it
# under 64-bit Wine in a throwaway prefix against a knotd on loopback. Every line it prints is checked.
#
#   tests/windows/win64_probe/run_probe.sh [build dir]      (default: build/win64_probe)
#
# Wine's output goes to files, never to a pipe that we wait on: its session processes keep a pipe open.
set -uo pipefail

HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
ROOT=$(realpath "$HERE/../../..")
BUILD=$(realpath -m "${1:-$ROOT/build/win64_probe}")
# shellcheck source=tests/windows/wine_lib.sh
source "$HERE/../wine_lib.sh"

die() {
  echo "FATAL: $*" >&2
  exit 1
}

PREFIX=$(bash "$ROOT/scripts/build-win64-deps.sh" | tail -n 1) || die "the Windows libraries did not build"
[ -f "$PREFIX/versions.txt" ] || die "no prefix: '$PREFIX'"

cmake -S "$HERE" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-x86_64-server.cmake" \
  -DOMBRIX_WIN64_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release >/dev/null || die "configuring the probe failed"
cmake --build "$BUILD" -j4 >/dev/null || die "building the probe failed"
EXE=$BUILD/win64_probe.exe

ensure_wine64 || die "wine64 could not be installed"
for tool in knotd kdig python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || die "$tool is not installed"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-win64-probe.XXXXXX")
use_prefix "$WORK/wineprefix"
cleanup() {
  stop_knotd
  stop_prefix
  rm -rf "$WORK"
}
trap cleanup EXIT

PASSED=0
FAILED=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    PASSED=$((PASSED + 1))
  else
    echo "FAIL: $what"
    FAILED=$((FAILED + 1))
  fi
}

# The program is one file: libstdc++, libgcc, winpthread and every library are inside it.
IMPORTS=$(x86_64-w64-mingw32-objdump -p "$EXE" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
echo "imports: $IMPORTS"
only_system_dlls() {
  local dll
  for dll in $IMPORTS; do
    case $dll in
      kernel32.dll | msvcrt.dll | ws2_32.dll | mswsock.dll | advapi32.dll | crypt32.dll | ncrypt.dll | bcrypt.dll) ;;
      *)
        echo "  not a Windows system DLL: $dll"
        return 1
        ;;
    esac
  done
}
check "the probe imports only Windows system DLLs" only_system_dlls

# A knotd on loopback with one zone, on a free port below the ephemeral range.
# shellcheck disable=SC2119 # the zone as it comes, without further lines
start_knotd "$WORK/knot" a.test 192.0.2.1 < <(test_zone) || die "knotd did not start"
PORT=$KNOTD_PORT

# The first run of a fresh prefix also creates it, which takes Wine a while.
timeout 600 "$WINE64" "$EXE" 127.0.0.1 "$PORT" </dev/null >"$WORK/out" 2>"$WORK/err"
STATUS=$?
# Windows text mode ends lines with CR LF.
sed -i 's/\r$//' "$WORK/out" "$WORK/err"
echo "--- the probe under Wine (exit status $STATUS):"
cat "$WORK/out"
if [ -s "$WORK/err" ]; then
  echo "--- its error output:"
  cat "$WORK/err"
fi
echo "---"

upstream_version() { sed -n "s/^$1 \(.*:\)\{0,1\}\([^-+]*\).*/\2/p" "$PREFIX/versions.txt"; }
line_is() { grep -qxF -- "$1" "$WORK/out"; }
trust_count() { sed -n 's/^gnutls [0-9.]*: \([0-9]*\) certificates in the system trust store$/\1/p' "$WORK/out"; }
roots_loaded() { [ "$(trust_count)" -gt 0 ] 2>/dev/null; }

check "the probe exits with 0" [ "$STATUS" -eq 0 ]
check "a UDP DNS exchange with knotd" line_is "dns: a.test. A 192.0.2.1 from 127.0.0.1:$PORT over UDP"
check "the system trust store has roots" roots_loaded
check "gnutls is the version of the Linux build" grep -q "^gnutls $(upstream_version gnutls28): " "$WORK/out"
check "an nghttp2 client session" \
  line_is "nghttp2 $(upstream_version nghttp2): client session wrote 39 bytes of preface and SETTINGS"
check "an nghttp3 client connection" \
  line_is "nghttp3 $(upstream_version nghttp3): client connection with its control and QPACK streams"
check "an ngtcp2 client connection through the GnuTLS helper" \
  line_is "ngtcp2 $(upstream_version ngtcp2): client connection wrote a 1200-byte Initial packet"
check "yaml-cpp and fmt" \
  line_is "yaml-cpp: listen 127.0.0.1:53 with 2 upstreams: udp://127.0.0.1, tls://dns.test"
check "nlohmann-json" \
  line_is 'nlohmann-json: {"listen":"127.0.0.1:53","upstreams":["udp://127.0.0.1","tls://dns.test"]}'
check "the probe finishes" line_is "probe: ok"

echo "exe: $EXE, $(stat -c %s "$EXE") bytes"
echo "win64_probe: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
