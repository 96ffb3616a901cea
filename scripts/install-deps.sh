#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and benchmarking ombrix-dns needs.
# Safe to run again: packages already present are left alone, and apt's lists are only refreshed
# when they are missing or older than a day.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive

# Build tools and libraries of the server.
PACKAGES=(
  build-essential cmake ninja-build pkg-config clang clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasio-dev libgnutls28-dev libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libhttp-parser-dev
  # benchmark-only: the reference codec we compare our DNS message codec against
  libldns-dev
  # real peers and clients for the integration, end-to-end and load tests
  knot knot-dnsutils bind9-dnsutils unbound dnsdist dnsperf ngtcp2-server gnutls-bin curl iproute2 util-linux
  # Windows programs: cross compiler, and Wine to run their tests
  g++-mingw-w64-i686 wine wine32:i386 wine64
  # ombrix-dns.exe: its cross compiler, and what scripts/build-win64-deps.sh builds its libraries with
  g++-mingw-w64-x86-64-posix dpkg-dev autoconf automake libtool autopoint gettext m4 xz-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  case "$p" in \#*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  rm -f /tmp/.ombrix-apt-updated
fi

lists_fresh() {
  [ -f /tmp/.ombrix-apt-updated ] || return 1
  local newest
  newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | grep -c i386 || true)
  [ "$newest" -gt 0 ]
}
if ! lists_fresh; then
  $SUDO apt-get update -q
  touch /tmp/.ombrix-apt-updated
fi

# The test servers must not start as system services and must not hold their default ports.
echo 'exit 101' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
$SUDO chmod +x /usr/sbin/policy-rc.d
trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT

$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: done"
