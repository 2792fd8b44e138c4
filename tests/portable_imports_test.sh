#!/bin/sh
# Usage: portable_imports_test.sh BINARY
# The portable build takes no call beyond POSIX.1-2008 (and mkostemp): its
# binary imports none of the Linux calls that the Linux build uses, nor
# posix_fallocate, which macOS lacks.
set -u
if ! command -v nm >/dev/null; then
  echo "SKIP: nm (binutils) is not installed"
  exit 0
fi
found=$(nm -D --undefined-only "$1" | awk '{ sub(/@.*/, "", $2); print $2 }' |
  grep -Ex 'copy_file_range|renameat2|fallocate(64)?|posix_fallocate(64)?|statx|syscall|openat2')
if [ -n "$found" ]; then
  echo "FAIL: $1 imports" $found
  exit 1
fi
echo "PASS: $1 imports no Linux-only call"
