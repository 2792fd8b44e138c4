#!/bin/sh
# Usage: scripts/check-macos.sh   (on x86_64 Linux; `make check-macos`)
# Cross-builds and links plim for macOS, arm64 (aarch64-macos) and x86_64
# (x86_64-macos), in build-macos/aarch64/ and build-macos/x86_64/, with
# cmake/toolchain-zig-macos.cmake, and checks with `file` that each binary
# is a Mach-O executable of its processor. Nothing runs them: this machine
# cannot.
#
# The toolchain is zig 0.11.0 from the npm registry, installed by
# scripts/zig.sh into build-macos/ on first use, with its caches.
set -eu
cd "$(dirname "$0")/.."
top=$PWD/build-macos

scripts/deps.sh --for "to cross-build for macOS" cmake make file
# The wrappers that the toolchain file names: zig's compiler for each
# target, its archiver and ranlib.
tools=$(scripts/zig.sh aarch64-macos x86_64-macos)

failures=0
for arch in aarch64 x86_64; do
  build=$top/build-$arch
  cmake --log-level=WARNING -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-zig-macos.cmake --no-warn-unused-cli \
    -DPLIM_MACOS_TOOLS="$tools" -DPLIM_MACOS_ARCH="$arch" -DPLIM_WERROR="${WERROR:-OFF}" >/dev/null
  cmake --build "$build" --target plim -j "${JOBS:-2}"
  case $arch in
    aarch64) expected='Mach-O 64-bit arm64 executable' ;;
    x86_64) expected='Mach-O 64-bit x86_64 executable' ;;
  esac
  kind=$(file -b "$build/plim")
  if echo "$kind" | grep -q "^$expected"; then
    echo "check-macos: $arch-macos: $kind"
  else
    echo "FAIL: $arch-macos: build-macos/build-$arch/plim is \"$kind\", not a Mach-O executable for $arch"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
