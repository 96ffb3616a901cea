#!/usr/bin/env bash
# The Windows release archive as a user gets it: made by scripts/make-dist.sh from the built programs,
# unpacked, its sums checked, and ombrix-dns.exe run from the unpacked folder under 64-bit Wine with
# the example configuration as it is. The server runs in a network namespace of its own, where only
# loopback exists: the example's upstreams are public resolvers, and the test must never reach them
# (nor does it need to: the start report is what it checks, not answers).
#
#   dist_test.sh <bin dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
# shellcheck source=wine_lib.sh
source "$here/wine_lib.sh"

work=$(mktemp -d)
use_prefix "$work/prefix"
cleanup() {
  stop_prefix
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

zip=$(bash "$here/../../scripts/make-dist.sh" "$bin" "$work/dist") || {
  echo "FAIL: make-dist.sh"
  exit 1
}
version=$(sed -n 's/^project(ombrix-dns VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
[ "$(basename "$zip")" = "ombrix-dns-$version-windows-x64.zip" ] || fail "archive name $(basename "$zip")"
(cd "$work" && cmake -E tar xf "$zip") || fail "unpacking $zip"
dir=$work/ombrix-dns-$version-windows-x64
listing=$(cd "$dir" && ls | sort | tr '\n' ' ')
[ "$listing" = "README.txt SHA256SUMS config.yaml dnsrestore.exe ombrix-dns.exe wardel.exe " ] ||
  fail "archive holds: $listing"
(cd "$dir" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
cmp -s "$bin/ombrix-dns.exe" "$dir/ombrix-dns.exe" || fail "ombrix-dns.exe differs from the build's"
grep -q $'^listen: 127.0.0.1:53\r$' "$dir/config.yaml" || fail "config.yaml: no loopback listen address"
grep -q "ombrix-dns $version for 64-bit Windows" "$dir/README.txt" || fail "README.txt: no version line"

ensure_wine64 || exit 1
# Inside its own network namespace: wineboot, the version, and the server started from the folder.
cat >"$work/inner.sh" <<INNER
set -uo pipefail
ip link set lo up
source "$here/wine_lib.sh"
use_prefix "$work/prefix"
init_prefix || exit 10
cd "$dir"
wine_to "$work/version.out" 120 ./ombrix-dns.exe version || exit 11
# The example as it is: -c config.yaml, listening on 127.0.0.1:53 with the default control port.
timeout 60 "\$WINE64" ./ombrix-dns.exe start -c config.yaml </dev/null >"$work/start.out" 2>"$work/start.err" &
for _ in \$(seq 1 300); do
  grep -q 'started on' "$work/start.out" 2>/dev/null && break
  sleep 0.1
done
wine_to "$work/status.out" 60 ./ombrix-dns.exe stop
wait
exit 0
INNER
unshare -n bash "$work/inner.sh"
rc=$?
case $rc in
  0) ;;
  10) fail "wineboot failed in the namespace" ;;
  11) fail "ombrix-dns.exe version: $(cat "$work/version.out.err" 2>/dev/null)" ;;
  *) fail "the namespace run ended with $rc (unshare -n needs root or a user namespace)" ;;
esac
[ "$(tr -d '\r' <"$work/version.out" 2>/dev/null)" = "ombrix-dns $version" ] ||
  fail "version printed: $(cat "$work/version.out" 2>/dev/null)"
grep -q "ombrix-dns $version started on 127.0.0.1:53" "$work/start.out" 2>/dev/null ||
  fail "start with the example configuration: $(cat "$work/start.out" "$work/start.err" 2>/dev/null | tail -5)"
grep -q 'nameservers: 2' "$work/start.out" 2>/dev/null || fail "start report: $(cat "$work/start.out")"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "release archive: $(cd "$dir" && stat -c '%n %s' -- * | tr '\n' ';')"
