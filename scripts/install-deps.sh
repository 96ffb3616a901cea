#!/usr/bin/env bash
# Installs the Debian packages of ombrix-dns.
#
#   install-deps.sh run      what building the Linux server and running it need (`make run`)
#   install-deps.sh windows  the above, plus the MinGW-w64 cross compilers and what building the
#                            Windows libraries from their Debian sources needs (`make windows`)
#   install-deps.sh test     both, plus the test peers, Wine and the test-only tools (`make test`,
#                            `make check`, `make bench`); the default
#
# Safe to run again. Missing packages are installed, and every library development package that the
# builds use is brought up to the archive's candidate version: the Windows build fetches the sources
# of exactly the installed versions, and an archive keeps only its newest one. When nothing is
# missing or behind, the script ends after a dpkg and apt-cache lookup.
set -euo pipefail

MODE=${1:-test}
case "$MODE" in
  run | windows | test) ;;
  *)
    echo "usage: $0 [run|windows|test]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive

# Building the Linux server and running it.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libgnutls28-dev libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libhttp-parser-dev libmaxminddb-dev
)

# Building the Windows programs.
WINDOWS_PACKAGES=(
  # The shipped Windows tools are 32-bit; their 64-bit builds serve the tests where 32-bit programs
  # cannot run. The win32 thread model keeps winpthread out.
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32
  # ombrix-dns.exe needs the posix thread model (C++ threads under Asio), and
  # scripts/build-win64-deps.sh builds its libraries with the rest, from the sources of the versions
  # installed here (GnuTLS's own libraries among them)
  g++-mingw-w64-x86-64-posix dpkg-dev autoconf automake libtool autopoint gettext m4 xz-utils
  libgmp-dev nettle-dev libtasn1-6-dev
)

TEST_PACKAGES=(
  # the test framework, the fuzz build (clang) and the naming check (clang-tidy)
  libgtest-dev libgmock-dev googletest clang clang-format clang-tidy libclang-rt-14-dev
  # benchmarks: Google Benchmark, the reference codec the DNS codec is compared against, the load
  # script's helpers and valgrind for the instruction counts of bench/load/callgrind-miss.sh
  libbenchmark-dev libldns-dev python3 valgrind
  # real peers and clients of the integration, end-to-end and load tests
  knot knot-dnsutils knot-resolver bind9-dnsutils unbound dnsdist dnsperf ngtcp2-server gnutls-bin curl iproute2
  util-linux
  # the small GeoIP country databases that the fallback-filter tests write
  libmaxmind-db-writer-perl
  # the independent DNS-over-QUIC / DNS-over-HTTP/3 test server, built offline from Debian's Go packages
  golang-go golang-github-lucas-clemente-quic-go-dev
  # Wine for the Windows tools' suite
  wine wine64
)

PACKAGES=("${RUN_PACKAGES[@]}")
[ "$MODE" = run ] || PACKAGES+=("${WINDOWS_PACKAGES[@]}")
ADD_I386=0
if [ "$MODE" = test ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
  # 32-bit Wine is only worth its i386 architecture where the kernel runs 32-bit programs: elsewhere it
  # could never start, and the Wine suite uses the 64-bit builds under wine64 instead. When the probe
  # cannot tell, install it: it does no harm where it cannot run.
  probe_rc=0
  probe=$(bash "$(dirname "$0")/can-run-i386.sh") || probe_rc=$?
  if [ "$probe_rc" -ne 1 ]; then
    PACKAGES+=(wine32:i386)
    ADD_I386=1
  else
    echo "install-deps: $probe; 32-bit Wine left out (the Wine suite uses wine64 here)"
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

added_arch=0
if [ "$ADD_I386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  added_arch=1
fi

# apt's lists are refreshed when an architecture was just added, when they are older than a day (the
# candidate versions below must be the archive's, not last month's), or when one of the missing
# packages is unknown to them (a fresh image ships without lists).
lists_stale() {
  [ "$added_arch" -eq 1 ] && return 0
  [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 -print -quit 2>/dev/null)" ] ||
    return 0
  local p
  for p in "${missing[@]}"; do
    apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [^(]' || return 0
  done
  return 1
}
if lists_stale; then
  $SUDO apt-get update -q
fi

# Installed library development packages behind the archive's candidate. apt-get install upgrades
# them, and with them the runtime libraries that they pin to their own version.
behind=()
dev=()
for p in "${PACKAGES[@]}"; do
  case $p in
    dpkg-dev) ;; # a tool, not a library
    *-dev) dev+=("$p") ;;
  esac
done
while read -r p; do
  [ -n "$p" ] && behind+=("$p")
done < <(LC_ALL=C apt-cache policy "${dev[@]}" 2>/dev/null | awk '
  /^[^ ]/ { name = $1; sub(/:$/, "", name); inst = ""; next }
  $1 == "Installed:" { inst = $2; next }
  $1 == "Candidate:" { if (inst != "" && inst != "(none)" && $2 != "(none)" && $2 != inst) print name }')

if [ "${#missing[@]}" -eq 0 ] && [ "${#behind[@]}" -eq 0 ]; then
  echo "install-deps: all packages for '$MODE' present and current"
  exit 0
fi
[ "${#missing[@]}" -eq 0 ] || echo "install-deps: installing ${missing[*]}"
[ "${#behind[@]}" -eq 0 ] || echo "install-deps: bringing up to the archive's version: ${behind[*]}"

# The test servers must not start as system services during the installation, nor hold their default
# ports afterwards. A policy-rc.d that is already there is the machine's own: it is left as it is.
POLICY=/usr/sbin/policy-rc.d
POLICY_TEXT=$'#!/bin/sh\n# Written by ombrix-dns scripts/install-deps.sh for the length of one installation.\nexit 101'
created_policy=0
remove_policy() {
  # Only the file this run wrote, and only while it still holds what this run wrote.
  if [ "$created_policy" -eq 1 ] && [ "$($SUDO cat "$POLICY" 2>/dev/null)" = "$POLICY_TEXT" ]; then
    $SUDO rm -f "$POLICY"
  fi
}
if [ ! -e "$POLICY" ] && [ ! -L "$POLICY" ]; then
  trap remove_policy EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  created_policy=1
  printf '%s\n' "$POLICY_TEXT" | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
fi

# Other builds on the machine may hold apt's lock for a while: wait for it rather than fail.
$SUDO apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}" "${behind[@]}"
echo "install-deps: done"
