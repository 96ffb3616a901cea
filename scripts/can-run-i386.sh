#!/usr/bin/env bash
# Whether this machine can execute 32-bit x86 programs: some kernels are built without the 32-bit
# compatibility layer, and there every i386 program (32-bit Wine included) fails with "Exec format
# error". The probe runs a tiny static i386 program that needs nothing but the kernel, so the answer
# does not depend on which i386 packages happen to be installed.
#
#   can-run-i386.sh    prints one line saying why, and exits 0 (can), 1 (cannot) or 2 (cannot tell:
#                      no temporary folder where programs may be executed)
set -uo pipefail

# 96 bytes: an ELF header, one loadable segment, and mov eax,1 / mov ebx,42 / int 0x80 (exit(42)).
write_probe() {
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'
  printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00'
  printf '\x00\x00\x00\x00'
  printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
  printf '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
  printf '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80'
}

# A folder mounted noexec would make every probe fail for a reason that has nothing to do with the
# kernel: a native program must run from the same folder first.
for base in "${TMPDIR:-/tmp}" /dev/shm /var/tmp "$PWD"; do
  dir=$(mktemp -d "$base/ombrix-i386.XXXXXX" 2>/dev/null) || continue
  cp /bin/true "$dir/native" 2>/dev/null
  if ! "$dir/native" 2>/dev/null; then
    rm -rf "$dir"
    continue
  fi
  write_probe >"$dir/probe"
  chmod +x "$dir/probe"
  err=$("$dir/probe" 2>&1)
  rc=$?
  rm -rf "$dir"
  if [ $rc -eq 42 ]; then
    echo "a static i386 program ran"
    exit 0
  fi
  err=${err##*: }
  echo "a static i386 program did not run (status $rc${err:+: $err})"
  exit 1
done
echo "no temporary folder allows running programs"
exit 2
