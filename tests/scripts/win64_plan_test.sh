#!/usr/bin/env bash
# The planning step of scripts/build-win64-deps.sh against a source index of the test's own: the
# installed version when the archive has it, the archive's newest with one line when a security
# update has replaced the installed one, and a stop naming the library when there is no source.
set -uo pipefail
script=$(dirname "$0")/../../scripts/build-win64-deps.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Every library "installed" at a version of the test's own, and present at it in the index.
installed=$(
  for pkg in gmp nettle libtasn1-6 gnutls28 ngtcp2 nghttp2 nghttp3 yaml-cpp fmtlib libmaxminddb; do
    printf '%s=%s\n' "$pkg" "9.$pkg-1"
  done
)
pins=$(tr '\n' ' ' <<<"$installed")
tr '=' ' ' <<<"$installed" >"$dir/index"

run() { # run <index> <pins>: stdout in $dir/out, stderr in $dir/err, status in $rc
  OMBRIX_WIN64_SOURCE_INDEX=$1 OMBRIX_WIN64_INSTALLED=$2 bash "$script" --plan >"$dir/out" 2>"$dir/err"
  rc=$?
}

# 1. Every installed version in the archive: the plan is the installed versions, without a word.
run "$dir/index" "$pins"
[ "$rc" -eq 0 ] || fail "current versions: status $rc: $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "$(tr '=' ' ' <<<"$installed")" ] || fail "current versions: plan $(cat "$dir/out")"
[ ! -s "$dir/err" ] || fail "current versions: said $(cat "$dir/err")"

# 2. gnutls28 installed at a version the archive replaced: one line naming the library, both versions
#    and the command that fixes it; the newest source is built; the rest stays as installed.
{
  grep -v '^gnutls28 ' "$dir/index"
  echo "gnutls28 3.7.9-2+deb12u7"
  echo "gnutls28 3.7.9-2+deb12u10"
  echo "gnutls28 3.7.9-2+deb12u8"
} >"$dir/index-updated"
run "$dir/index-updated" "$pins gnutls28=3.7.9-2+deb12u6"
[ "$rc" -eq 0 ] || fail "stale version: status $rc, a build would stop"
[ "$(wc -l <"$dir/err")" -eq 1 ] || fail "stale version: expected one line, got: $(cat "$dir/err")"
grep -q 'gnutls28 3.7.9-2+deb12u6 (installed libgnutls28-dev) is no longer in the archive: building 3.7.9-2+deb12u10 instead' "$dir/err" ||
  fail "stale version: message $(cat "$dir/err")"
grep -q 'apt-get install libgnutls28-dev' "$dir/err" || fail "stale version: no fixing command in $(cat "$dir/err")"
grep -qx 'gnutls28 3.7.9-2+deb12u10' "$dir/out" || fail "stale version: plan $(cat "$dir/out")"
grep -qx 'nghttp2 9.nghttp2-1' "$dir/out" || fail "stale version: other libraries changed: $(cat "$dir/out")"

# 3. No source of a library at all: the plan stops and names it.
grep -v '^ngtcp2 ' "$dir/index" >"$dir/index-gone"
run "$dir/index-gone" "$pins"
[ "$rc" -ne 0 ] || fail "no source: status 0"
grep -q 'no source of ngtcp2' "$dir/err" || fail "no source: message $(cat "$dir/err")"

# 4. The check of make test: a missing installed version fails it with the library's name.
OMBRIX_WIN64_SOURCE_INDEX=$dir/index-updated OMBRIX_WIN64_INSTALLED="$pins gnutls28=3.7.9-2+deb12u6" \
  bash "$script" --check-sources >"$dir/out" 2>"$dir/err"
rc=$?
[ "$rc" -ne 0 ] || fail "check: status 0 with a version missing"
grep -q 'gnutls28 3.7.9-2+deb12u6 (installed libgnutls28-dev) is not in the archive' "$dir/err" ||
  fail "check: message $(cat "$dir/err")"
OMBRIX_WIN64_SOURCE_INDEX=$dir/index OMBRIX_WIN64_INSTALLED="$pins" bash "$script" --check-sources \
  >/dev/null 2>"$dir/err" || fail "check: failed with every version present: $(cat "$dir/err")"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "planning step: all cases passed"
