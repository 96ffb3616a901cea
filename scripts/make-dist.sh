#!/usr/bin/env bash
# Packs the Windows release: dist/ombrix-dns-<version>-windows-x64.zip, holding one folder of the same
# name with the three programs, a short README, an example configuration that runs as it is, and the
# SHA-256 sums of all of them.
#
#   scripts/make-dist.sh [BIN_DIR [OUT_DIR]]   programs from BIN_DIR (build/bin), archive into OUT_DIR
#                                              (dist); prints the archive's path
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/bin}
out=${2:-$top/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^project(ombrix-dns VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || {
  echo "make-dist: no version in CMakeLists.txt" >&2
  exit 1
}
for exe in ombrix-dns.exe wardel.exe dnsrestore.exe; do
  [ -f "$bin/$exe" ] || {
    echo "make-dist: $bin/$exe is missing; build it with: make windows" >&2
    exit 1
  }
done

name=ombrix-dns-$version-windows-x64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name
mkdir -p "$dir"
cp "$bin/ombrix-dns.exe" "$bin/wardel.exe" "$bin/dnsrestore.exe" "$dir/"
# Windows line ends for the texts, so that Notepad of any age shows them as written.
sed "s/@VERSION@/$version/; s/\$/\r/" "$top/packaging/windows/README.txt" >"$dir/README.txt"
sed 's/$/\r/' "$top/packaging/windows/config.yaml" >"$dir/config.yaml"
(cd "$dir" && sha256sum ombrix-dns.exe wardel.exe dnsrestore.exe README.txt config.yaml >SHA256SUMS)
chmod 644 "$dir"/*

zip=$out/$name.zip
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip.tmp" --format=zip -- "$name")
mv "$zip.tmp" "$zip"
echo "$zip"
