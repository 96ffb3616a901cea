#!/usr/bin/env bash
# Builds the C and C++ libraries of the server for 64-bit Windows: static MinGW-w64 libraries
# (x86_64, posix thread model) from the Debian sources of exactly the versions that the Linux build
# uses, in one prefix outside the tree. Debian ships their sources but no MinGW builds of them.
#
#   scripts/build-win64-deps.sh                  build the prefix unless it is cached; print its path
#   scripts/build-win64-deps.sh --plan           print the source versions a build would fetch
#   scripts/build-win64-deps.sh --check-sources  fail, naming the package, when an installed version
#                                                is missing from the archive's source index
#
# An archive keeps only the newest version of a package. When a security update has replaced the
# installed version there, the build takes the archive's newest source instead and says so in one
# line with the command that brings the installed package up to date (scripts/install-deps.sh does
# that on every run).
#
# The prefix is ${XDG_CACHE_HOME:-~/.cache}/ombrix-dns/win64-<hash>, the hash covering the versions,
# the cross compiler and this script's code (not its comments). It is built in a temporary directory beside it and renamed into
# place only once it is complete and links, so a build that dies leaves nothing that looks finished.
# When it exists the script returns at once. The last line of stdout is the prefix; progress goes to
# stderr, the build output to one log per library under ombrix-dns/logs/. The toolchain file
# cmake/mingw-x86_64-server.cmake takes the prefix (-DOMBRIX_WIN64_PREFIX=...).
#
# Environment: OMBRIX_WIN64_JOBS (parallel jobs in all, default min(4, cores));
# OMBRIX_WIN64_KEEP_WORK=1 keeps the temporary directory of a failed build. For tests of the planning
# step: OMBRIX_WIN64_INSTALLED ("source=version ..." taken as installed) and OMBRIX_WIN64_SOURCE_INDEX
# (a file of "source version" lines read instead of apt's source index).
# shellcheck disable=SC2016 # ${...} and $(...) in single quotes are for pkg-config, CMake and apt
set -euo pipefail

SCRIPT=$(realpath "${BASH_SOURCE[0]}")
TARGET=x86_64-w64-mingw32
CC_W64=$TARGET-gcc-posix
CXX_W64=$TARGET-g++-posix

note() { printf 'build-win64-deps: %s\n' "$*" >&2; }
die() {
  note "error: $*"
  exit 1
}

# The libraries built from source, each with the installed package whose version the Linux build
# uses. Asio and nlohmann-json are header-only: their headers are copied from those packages.
declare -A DEV_PACKAGE=(
  [gmp]=libgmp-dev [nettle]=nettle-dev [libtasn1-6]=libtasn1-6-dev [gnutls28]=libgnutls28-dev
  [ngtcp2]=libngtcp2-dev [nghttp2]=libnghttp2-dev [nghttp3]=libnghttp3-dev
  [yaml-cpp]=libyaml-cpp-dev [fmtlib]=libfmt-dev [libmaxminddb]=libmaxminddb-dev
  [asio]=libasio-dev [nlohmann-json3]=nlohmann-json3-dev
)
BUILT_FROM_SOURCE=(gmp nettle libtasn1-6 gnutls28 ngtcp2 nghttp2 nghttp3 yaml-cpp fmtlib libmaxminddb)

# What the build itself runs.
TOOL_PACKAGES=(
  dpkg-dev autoconf automake libtool autopoint gettext m4 pkg-config make cmake xz-utils
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# Other builds on the machine may hold apt's lock for a while: wait for it rather than fail.
APT_GET=(apt-get -q -o DPkg::Lock::Timeout=900)

# ---------------------------------------------------------------------------------------------------
# One library, run by the generated makefile below so that every build shares one pool of jobs.

# Autotools and CMake builds both run their inner make under the outer make's job server: no -j here.
autotools_build() {
  local src=$1
  shift
  mkdir -p "$src/_build"
  (
    cd "$src/_build"
    ../configure --host="$TARGET" --prefix="$PREFIX" --libdir="$PREFIX/lib" \
      --enable-static --disable-shared CC="$CC_W64" CXX="$CXX_W64" \
      CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" "$@"
    make
    make install
  )
}

# Libraries that need nothing from the prefix get a toolchain that cannot see it, so that a sibling
# being installed at the same moment cannot leak into their configuration.
cmake_build() {
  local src=$1 toolchain=$2
  shift 2
  cmake -S "$src" -B "$src/_build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$src/_build"
  cmake --install "$src/_build"
}

install_headers() {
  # Copied from the installed packages, never from /usr/include as a whole: glibc's headers
  # must stay off a MinGW include path.
  local p f
  for p in asio nlohmann-json3; do
    while read -r f; do
      [ -f "$f" ] || continue
      case $f in
        /usr/include/*) install -D -m 644 "$f" "$PREFIX/include/${f#/usr/include/}" ;;
        /usr/share/cmake/*) install -D -m 644 "$f" "$PREFIX/share/cmake/${f#/usr/share/cmake/}" ;;
      esac
    done < <(dpkg-query -L "${DEV_PACKAGE[$p]}")
  done
  install -d "$PREFIX/share/pkgconfig"
  printf '%s\n' 'prefix=${pcfiledir}/../..' 'includedir=${prefix}/include' '' \
    'Name: nlohmann_json' 'Description: JSON for Modern C++' \
    "Version: $(dpkg-query -W -f '${Version}' nlohmann-json3-dev | sed 's/[-+~].*//')" \
    'Cflags: -I${includedir}' >"$PREFIX/share/pkgconfig/nlohmann_json.pc"
}

# Unpacks a library with the Debian patches applied, and makes the changes it needs before its
# build. A step of its own, so that the slow autoreconf runs beside the libraries built before it.
prepare_source() {
  local pkg=$1
  local ver=${VERSION[$pkg]}
  local src=$WORK/src/$pkg
  rm -rf "$src"
  dpkg-source --no-check -x "$SOURCES_DIR/${pkg}_${ver#*:}.dsc" "$src" >/dev/null
  cd "$src"
  case $pkg in
    gmp)
      # The Debian patches change Makefile.am.
      autoreconf -fi
      ;;
    gnutls28)
      # gnutls.h marks its data symbols dllimport on Windows, which a static library cannot satisfy
      # (undefined __imp_gnutls_free).
      sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' \
        lib/includes/gnutls/gnutls.h.in
      # The Debian patches change Makefile.am. As Debian's own build does, drop the m4 files that
      # pin gettext 0.20 so that autopoint brings the installed ones; gtk-doc is not needed.
      grep -rlZ 'gettext-0\.20' m4/ | xargs -0 -r rm -f
      GTKDOCIZE=true autoreconf -fi
      ;;
    libmaxminddb)
      # Its CMake build always adds the lookup tool, which needs nothing of ours and more of MinGW.
      sed -i 's/^add_subdirectory(bin)$//' CMakeLists.txt
      ;;
  esac
}

build_library() {
  local pkg=$1
  if [ "$pkg" = headers ]; then
    install_headers
    return
  fi
  local src=$WORK/src/$pkg
  case $pkg in
    gmp)
      # gmp picks its own CFLAGS for the target.
      autotools_build "$src"
      ;;
    nettle)
      autotools_build "$src" --disable-documentation --disable-openssl CFLAGS=-O2
      ;;
    libtasn1-6)
      autotools_build "$src" --disable-doc --disable-valgrind-tests CFLAGS=-O2
      ;;
    gnutls28)
      autotools_build "$src" --enable-threads=windows --without-p11-kit --with-included-unistring \
        --without-idn --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd \
        --disable-doc --disable-manpages --disable-tools --disable-tests --disable-cxx \
        --disable-guile --disable-libdane --disable-nls CFLAGS=-O2 \
        PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH=
      if grep -q dllimport "$PREFIX/include/gnutls/gnutls.h"; then
        echo "gnutls.h still asks for DLL imports" >&2
        return 1
      fi
      ;;
    ngtcp2)
      cmake_build "$src" "$WORK/with-prefix.cmake" -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
        -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
        -DGNUTLS_INCLUDE_DIR="$PREFIX/include" -DGNUTLS_LIBRARY="$PREFIX/lib/libgnutls.a" \
        -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON
      # Its static archives carry a _static suffix that its .pc files do not know.
      mv "$PREFIX/lib/libngtcp2_static.a" "$PREFIX/lib/libngtcp2.a"
      mv "$PREFIX/lib/libngtcp2_crypto_gnutls_static.a" "$PREFIX/lib/libngtcp2_crypto_gnutls.a"
      ;;
    nghttp2)
      # With clock_gettime found (winpthread has it) 1.52 leaves time_now_sec undefined.
      cmake_build "$src" "$WORK/without-prefix.cmake" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
        -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DHAVE_CLOCK_GETTIME=0
      ;;
    nghttp3)
      cmake_build "$src" "$WORK/without-prefix.cmake" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
        -DENABLE_SHARED_LIB=OFF
      ;;
    yaml-cpp)
      cmake_build "$src" "$WORK/without-prefix.cmake" -DYAML_CPP_BUILD_TESTS=OFF \
        -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
      ;;
    fmtlib)
      cmake_build "$src" "$WORK/without-prefix.cmake" -DFMT_DOC=OFF -DFMT_TEST=OFF
      ;;
    libmaxminddb)
      cmake_build "$src" "$WORK/without-prefix.cmake" -DBUILD_TESTING=OFF
      ;;
    *) die "unknown library $pkg" ;;
  esac
}

run_step() {
  local step=$1 pkg start rc log
  pkg=${step#source-}
  log=$LOG_DIR/$step.log
  start=$SECONDS
  if [ "$step" = "$pkg" ]; then
    note "$pkg${VERSION[$pkg]:+ ${VERSION[$pkg]}}: building (log: $log)"
  fi
  set +e
  (
    PS4='+ [$((SECONDS - start)) s] '
    set -euxo pipefail
    if [ "$step" = "$pkg" ]; then
      build_library "$pkg"
    else
      prepare_source "$pkg"
    fi
  ) >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    note "$step: FAILED after $((SECONDS - start)) s; the end of $log:"
    tail -n 25 "$log" >&2
    exit 1
  fi
  if [ "$step" = "$pkg" ]; then
    note "$pkg: done in $((SECONDS - start)) s"
  fi
}

if [ "${1:-}" = --step ]; then
  # shellcheck disable=SC1091
  source "$WORK/versions.sh"
  run_step "$2"
  exit 0
fi

# ---------------------------------------------------------------------------------------------------
# Packages and sources.

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  note "installing ${missing[*]}"
  if ! $SUDO "${APT_GET[@]}" install -y --no-install-recommends "${missing[@]}" >&2; then
    $SUDO "${APT_GET[@]}" update >&2
    $SUDO "${APT_GET[@]}" install -y --no-install-recommends "${missing[@]}" >&2
  fi
}

# Source entries for the suites whose binary entries the machine already has, written to a file of
# our own; the user's files are left as they are. Reads both the one-line and the deb822 format.
DEB_SRC_SUITES="bookworm bookworm-updates bookworm-security"
DEB_SRC_FILE=/etc/apt/sources.list.d/ombrix-dns-src.sources

deb_src_entries() {
  local wanted=$1 files=() f
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$DEB_SRC_FILE" ] && files+=("$f")
  done
  [ ${#files[@]} -eq 0 ] && return 0
  awk -v want="$wanted" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i]] = 1 }
    # A deb822 stanza: the same fields, Types narrowed to deb-src and Suites to the wanted ones.
    function flush(   i, k, s, out, sep) {
      if (nf > 0 && tolower(st["enabled"]) != "no" && st["types"] ~ /(^|[ \t])deb([ \t]|$)/) {
        out = ""; sep = ""
        k = split(st["suites"], s, /[ \t]+/)
        for (i = 1; i <= k; i++) if (s[i] in wanted) { out = out sep s[i]; sep = " " }
        if (out != "") {
          printf "Types: deb-src\n"
          for (i = 1; i <= nf; i++) {
            if (order[i] == "types" || order[i] == "enabled") continue
            if (order[i] == "suites") printf "Suites: %s\n", out
            else printf "%s", text[i]
          }
          printf "\n"
        }
      }
      split("", st); nf = 0
    }
    FNR == 1 { flush() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*#/) next
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($0 ~ /^[ \t]/) { if (nf > 0) text[nf] = text[nf] $0 "\n"; next }
      key = tolower($0); sub(/:.*/, "", key)
      val = $0; sub(/^[^:]*:[ \t]*/, "", val)
      st[key] = val; order[++nf] = key; text[nf] = $0 "\n"
      next
    }
    # One-line format: deb [options] uri suite component...
    $1 == "deb" {
      line = $0; sub(/^[ \t]*deb[ \t]+/, "", line); sub(/[ \t]*#.*/, "", line)
      opts = ""
      if (line ~ /^\[/) { opts = line; sub(/\].*/, "", opts); sub(/^[^]]*\][ \t]*/, "", line) }
      k = split(line, f, /[ \t]+/)
      if (!(f[2] in wanted)) next
      printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", f[1], f[2]
      for (i = 3; i <= k; i++) printf " %s", f[i]
      printf "\n"
      if (opts ~ /signed-by=/) { sb = opts; sub(/.*signed-by=/, "", sb); sub(/[ \t].*/, "", sb); printf "Signed-By: %s\n", sb }
      if (opts ~ /trusted=yes/) printf "Trusted: yes\n"
      printf "\n"
    }
    END { flush() }
  ' "${files[@]}"
}

ensure_deb_src() {
  local have missing=() s entries f need_update=0
  have=$(apt-get indextargets --format '$(RELEASE)' 'Target-Of: deb-src' 2>/dev/null | sort -u)
  for s in $DEB_SRC_SUITES; do
    grep -qx -- "$s" <<<"$have" || missing+=("$s")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    entries=$(deb_src_entries "${missing[*]}")
    [ -n "$entries" ] || die "no apt source for ${missing[*]} to take source entries from"
    note "adding source entries for ${missing[*]} in $DEB_SRC_FILE"
    { echo "# Written by ombrix-dns's scripts/build-win64-deps.sh: the sources of the libraries that"
      echo "# it cross-builds for Windows."
      echo
      printf '%s\n' "$entries"; } | $SUDO tee "$DEB_SRC_FILE.tmp" >/dev/null
    $SUDO mv "$DEB_SRC_FILE.tmp" "$DEB_SRC_FILE"
    need_update=1
  fi
  while read -r f; do
    [ -e "$f" ] || need_update=1
  done < <(apt-get indextargets --format '$(FILENAME)' 'Target-Of: deb-src' 2>/dev/null)
  if [ $need_update -eq 1 ]; then
    $SUDO "${APT_GET[@]}" update >&2
  fi
}

# The versions that the archive's source index holds for one source package, one per line.
source_versions() {
  if [ -n "${OMBRIX_WIN64_SOURCE_INDEX:-}" ]; then
    awk -v p="$1" '$1 == p { print $2 }' "$OMBRIX_WIN64_SOURCE_INDEX"
  else
    apt-cache showsrc --only-source "$1" 2>/dev/null | awk '$1 == "Version:" { print $2 }'
  fi
}

source_index_ready() {
  [ -n "${OMBRIX_WIN64_SOURCE_INDEX:-}" ] || ensure_deb_src
}

# The installed version of each library, unless the archive no longer has its source: then its newest
# one, with one line that says so. A library without any source in the archive stops the build.
plan_sources() {
  local pkg have newest v
  for pkg in "${BUILT_FROM_SOURCE[@]}"; do
    have=$(source_versions "$pkg")
    if grep -qxF -- "${VERSION[$pkg]}" <<<"$have"; then
      continue
    fi
    newest=
    while read -r v; do
      [ -n "$v" ] || continue
      if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
    done <<<"$have"
    [ -n "$newest" ] || die "the archive has no source of $pkg; check the deb-src entries in $DEB_SRC_FILE"
    note "$pkg ${VERSION[$pkg]} (installed ${DEV_PACKAGE[$pkg]}) is no longer in the archive: building $newest instead; to build the installed version's successor on Linux too, run: sudo apt-get update && sudo apt-get install ${DEV_PACKAGE[$pkg]}"
    VERSION[$pkg]=$newest
  done
}

# Every installed version present in the source index; each one that is not is named.
check_sources() {
  local pkg missing=()
  for pkg in "${BUILT_FROM_SOURCE[@]}"; do
    if ! source_versions "$pkg" | grep -qxF -- "${VERSION[$pkg]}"; then
      note "$pkg ${VERSION[$pkg]} (installed ${DEV_PACKAGE[$pkg]}) is not in the archive's source index; fix: sudo apt-get update && sudo apt-get install ${DEV_PACKAGE[$pkg]}"
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] || die "sources missing for: ${missing[*]}"
  note "the archive has the source of every installed library version"
}

fetch_sources() {
  local pkg need=()
  for pkg in "${BUILT_FROM_SOURCE[@]}"; do
    local ver=${VERSION[$pkg]}
    [ -f "$SOURCES_DIR/${pkg}_${ver#*:}.dsc" ] || need+=("$pkg=$ver")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  note "fetching the sources of ${need[*]}"
  mkdir -p "$SOURCES_DIR"
  # The files are checked against apt's signed indexes; as root apt may not drop to its own user here.
  (cd "$SOURCES_DIR" && "${APT_GET[@]}" -o APT::Sandbox::User=root source --download-only "${need[@]}" \
    >>"$LOG_DIR/sources.log" 2>&1) ||
    die "apt-get source ${need[*]} failed: see $LOG_DIR/sources.log"
}

# ---------------------------------------------------------------------------------------------------
# After the build: a prefix that can move, with pkg-config files that link statically.

# The prefix is built at a temporary path and then renamed: every .pc file finds its prefix from its
# own place. All libraries are static, so the private requirements are the public ones, and
# consumers must define the *_STATICLIB macros or the headers ask for DLL imports.
fix_pkgconfig() {
  local pc name extra
  for pc in "$PREFIX"/lib/pkgconfig/*.pc; do
    name=$(basename "$pc" .pc)
    extra=
    case $name in
      libngtcp2) extra=-DNGTCP2_STATICLIB ;;
      libnghttp2) extra=-DNGHTTP2_STATICLIB ;;
      libnghttp3) extra=-DNGHTTP3_STATICLIB ;;
    esac
    awk -v tmp="$PREFIX" -v extra="$extra" -v name="$name" '
      function strip(v) { sub(/#.*/, "", v); gsub(/^[ \t]+|[ \t]+$/, "", v); return v }
      /^prefix=/ { print "prefix=${pcfiledir}/../.."; next }
      {
        while ((i = index($0, tmp)) > 0) $0 = substr($0, 1, i - 1) "${prefix}" substr($0, i + length(tmp))
      }
      /^Libs:/ { libs = strip(substr($0, 6)); next }
      /^Libs\.private:/ { libs_private = strip(substr($0, 14)); next }
      /^Requires:/ { req = strip(substr($0, 10)); next }
      /^Requires\.private:/ { req_private = strip(substr($0, 18)); next }
      /^Cflags:/ { cflags = strip(substr($0, 8)); next }
      { print }
      END {
        if (name == "libngtcp2_crypto_gnutls") req = req (req == "" ? "" : ", ") "libngtcp2, gnutls"
        if (req_private != "") req = req (req == "" ? "" : ", ") req_private
        if (req != "") print "Requires: " req
        n = split(libs " " libs_private, l, /[ \t]+/); out = ""
        for (i = 1; i <= n; i++) if (l[i] != "" && !(l[i] in seen)) { seen[l[i]] = 1; out = out " " l[i] }
        print "Libs:" out
        print "Cflags: " cflags (extra == "" ? "" : " " extra)
      }
    ' "$pc" >"$pc.new"
    mv "$pc.new" "$pc"
  done
}

# Settings that a CMake project needs from this prefix; cmake/mingw-x86_64-server.cmake includes it.
write_cmake_file() {
  cat >"$PREFIX/win64-deps.cmake" <<'EOF'
# The static MinGW-w64 libraries of this prefix, for a CMake project whose toolchain file includes this
# file: find_package and pkg_check_modules find them here and nowhere on the build machine.
get_filename_component(OMBRIX_WIN64_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
list(PREPEND CMAKE_FIND_ROOT_PATH "${OMBRIX_WIN64_DEPS_PREFIX}")
set(ENV{PKG_CONFIG_LIBDIR} "${OMBRIX_WIN64_DEPS_PREFIX}/lib/pkgconfig:${OMBRIX_WIN64_DEPS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Header-only Asio has no package file: its headers are here, as they are in /usr/include on Linux.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${OMBRIX_WIN64_DEPS_PREFIX}/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${OMBRIX_WIN64_DEPS_PREFIX}/include")
EOF
}

# Links one program against everything through the .pc files, the way a consumer will.
check_prefix() (
  local dir=$WORK/check
  mkdir -p "$dir"
  cat >"$dir/check.cpp" <<'EOF'
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <maxminddb.h>
#include <nghttp2/nghttp2.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <yaml-cpp/yaml.h>
#include <asio.hpp>
#include <nlohmann/json.hpp>
// Only linked, never run: every library must resolve from the archives alone.
int main(int argc, char**) {
  gnutls_free(gnutls_malloc(1));
  if (argc > 5) MMDB_close(nullptr);
  if (argc > 5) ngtcp2_crypto_gnutls_configure_client_session(nullptr);
  auto text = fmt::format("{}{}{}{}{}", gnutls_check_version(nullptr), nghttp2_version(0)->version_str,
                          nghttp3_version(0)->version_str, ngtcp2_version(0)->version_str,
                          YAML::Load("a: 1")["a"].as<int>());
  return static_cast<int>(text.size() + nlohmann::json::parse("[1]").size());
}
EOF
  local pcs=(gnutls libnghttp2 libngtcp2_crypto_gnutls libnghttp3 yaml-cpp fmt libmaxminddb nlohmann_json)
  local cflags libs
  export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig:$PREFIX/share/pkgconfig PKG_CONFIG_PATH=
  cflags=$(pkg-config --cflags "${pcs[@]}")
  libs=$(pkg-config --libs "${pcs[@]}")
  set -x
  # shellcheck disable=SC2086
  "$CXX_W64" -std=c++20 -D_WIN32_WINNT=0x0A00 $cflags -o "$dir/check.exe" "$dir/check.cpp" -static \
    $libs -lws2_32 -lmswsock
)

finish_prefix() {
  fix_pkgconfig
  rm -rf "${PREFIX:?}/bin" "$PREFIX/share/doc" "$PREFIX/share/man" "$PREFIX/share/info" \
    "$PREFIX/share/nghttp2"
  find "$PREFIX" -name '*.la' -delete
  write_cmake_file
  if grep -rIl -- "$PREFIX" "$PREFIX" >"$WORK/leftover-paths"; then
    die "files keep the temporary path: $(tr '\n' ' ' <"$WORK/leftover-paths")"
  fi
  check_prefix >>"$LOG_DIR/check.log" 2>&1 || die "a program does not link against the prefix: see $LOG_DIR/check.log"
  local pkg
  for pkg in "${!VERSION[@]}"; do printf '%s %s\n' "$pkg" "${VERSION[$pkg]}"; done | sort >"$PREFIX/versions.txt"
}

# ---------------------------------------------------------------------------------------------------

MODE=build
case "${1:-}" in
  --plan) MODE=plan ;;
  --check-sources) MODE=check ;;
  "") ;;
  *) die "unknown argument $1 (expected --plan or --check-sources)" ;;
esac

[ "$MODE" = build ] && ensure_packages "${TOOL_PACKAGES[@]}" "${DEV_PACKAGE[@]}"

declare -A VERSION
for pkg in "${!DEV_PACKAGE[@]}"; do
  VERSION[$pkg]=$(dpkg-query -W -f '${source:Version}' "${DEV_PACKAGE[$pkg]}" 2>/dev/null) || VERSION[$pkg]=
done
for pin in ${OMBRIX_WIN64_INSTALLED:-}; do
  VERSION[${pin%%=*}]=${pin#*=}
done
for pkg in "${BUILT_FROM_SOURCE[@]}"; do
  [ -n "${VERSION[$pkg]}" ] || die "${DEV_PACKAGE[$pkg]} is not installed; run: bash scripts/install-deps.sh windows"
done

case $MODE in
  plan)
    source_index_ready
    plan_sources
    for pkg in "${BUILT_FROM_SOURCE[@]}"; do echo "$pkg ${VERSION[$pkg]}"; done
    exit 0
    ;;
  check)
    source_index_ready
    check_sources
    exit 0
    ;;
esac

CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/ombrix-dns
# The prefix's name covers the versions, the cross compiler and this script's code (not comments).
set_final() {
  HASH=$(
    {
      for pkg in "${!VERSION[@]}"; do echo "$pkg ${VERSION[$pkg]}"; done | sort
      dpkg-query -W -f '${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
        mingw-w64-x86-64-dev
      # Comments do not change what is built.
      grep -v '^[[:space:]]*#\( \|$\)' "$SCRIPT"
    } | sha256sum | cut -c1-12
  )
  FINAL=$CACHE_ROOT/win64-$HASH
}
set_final
if [ -f "$FINAL/versions.txt" ]; then
  echo "$FINAL"
  exit 0
fi
# Not built yet: the versions to build may differ from the installed ones.
source_index_ready
plan_sources
set_final
if [ -f "$FINAL/versions.txt" ]; then
  echo "$FINAL"
  exit 0
fi

mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/win64-$HASH.lock"
if ! flock -n 9; then
  note "another build of $FINAL is running: waiting for it"
  flock 9
fi
if [ -f "$FINAL/versions.txt" ]; then
  echo "$FINAL"
  exit 0
fi
# Holding the lock, any temporary directory of this hash is left from a build that was killed.
rm -rf "$CACHE_ROOT/.win64-$HASH".*

BUILD_START=$SECONDS
export SOURCES_DIR=$CACHE_ROOT/sources
export LOG_DIR=$CACHE_ROOT/logs/win64-$HASH
WORK=$(mktemp -d "$CACHE_ROOT/.win64-$HASH.XXXXXX")
export WORK
export PREFIX=$WORK/prefix
rm -rf "$LOG_DIR"
mkdir -p "$LOG_DIR" "$PREFIX" "$WORK/src"
cleanup() {
  if [ -d "$WORK" ]; then
    if [ -d "$PREFIX" ] && [ "${OMBRIX_WIN64_KEEP_WORK:-0}" = 1 ]; then
      note "the failed build is kept in $WORK"
    else
      rm -rf "$WORK"
    fi
  fi
}
trap cleanup EXIT

note "building the Windows libraries into $FINAL (logs in $LOG_DIR)"
fetch_sources
declare -p VERSION >"$WORK/versions.sh"

# Two toolchains for the libraries' own CMake builds: one sees the prefix, one sees only MinGW.
for tc in with-prefix without-prefix; do
  roots=/usr/$TARGET
  [ $tc = with-prefix ] && roots="$PREFIX /usr/$TARGET"
  cat >"$WORK/$tc.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC_W64)
set(CMAKE_CXX_COMPILER $CXX_W64)
set(CMAKE_RC_COMPILER $TARGET-windres)
set(CMAKE_FIND_ROOT_PATH $roots)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
done

# The independent chains run side by side, all inside one pool of jobs.
JOBS=${OMBRIX_WIN64_JOBS:-$(($(nproc) < 4 ? $(nproc) : 4))}
STEPS=(headers)
for pkg in "${BUILT_FROM_SOURCE[@]}"; do STEPS+=("$pkg" "source-$pkg"); done
{
  echo "all: ${BUILT_FROM_SOURCE[*]} headers"
  echo "nettle: gmp"
  echo "gnutls28: nettle libtasn1-6"
  echo "ngtcp2: gnutls28"
  for pkg in "${BUILT_FROM_SOURCE[@]}"; do echo "$pkg: source-$pkg"; done
  echo "${STEPS[*]}:"
  printf '\t+@bash "%s" --step $@\n' "$SCRIPT"
  echo ".PHONY: all ${STEPS[*]}"
} >"$WORK/deps.mk"
# In a session of its own, so that a run that is interrupted stops the whole build with it.
setsid --wait make -j"$JOBS" -f "$WORK/deps.mk" >&2 9>&- &
BUILD_PID=$!
stop_build() {
  kill -TERM -- "-$BUILD_PID" "$BUILD_PID" 2>/dev/null || true
  wait "$BUILD_PID" 2>/dev/null || true
  note "interrupted: nothing was kept"
  exit 130
}
trap stop_build INT TERM HUP
wait "$BUILD_PID" || die "the build failed"
trap - INT TERM HUP

finish_prefix
mv -T "$PREFIX" "$FINAL"
note "done in $((SECONDS - BUILD_START)) s: $(du -sh "$FINAL" | cut -f1) in $FINAL"
echo "$FINAL"
