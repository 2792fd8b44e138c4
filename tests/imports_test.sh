#!/bin/sh
# Usage: imports_test.sh portable|linux BINARY
# The calls that a build may not import. The portable build takes no call
# beyond POSIX.1-2008 (and mkostemp): none of the Linux calls that the Linux
# build uses, nor posix_fallocate, which macOS lacks. The Linux build runs on
# every glibc from 2.17 on: it reaches the calls that glibc wraps only later
# (copy_file_range from 2.27, renameat2 from 2.28) or not at all (openat2)
# through syscall(), and imports none of them.
set -u
case $1 in
  portable)
    refused='copy_file_range|renameat2|fallocate(64)?|posix_fallocate(64)?|statx|syscall|openat2'
    none="no Linux-only call" ;;
  linux)
    refused='copy_file_range|renameat2|statx|openat2'
    none="no Linux call newer than glibc 2.17" ;;
  *)
    echo "Usage: imports_test.sh portable|linux BINARY" >&2
    exit 2 ;;
esac
if ! command -v nm >/dev/null; then
  echo "SKIP: nm (binutils) is not installed"
  exit 0
fi
found=$(nm -D --undefined-only "$2" | awk '{ sub(/@.*/, "", $2); print $2 }' | grep -Ex "$refused")
if [ -n "$found" ]; then
  echo "FAIL: $2 imports" $found "(it should import $none)"
  exit 1
fi
echo "PASS: $2 imports $none"
