#!/bin/sh
# Usage: scripts/check-macos.sh   (on x86_64 Linux; `make check-macos`)
# Cross-builds and links plim for macOS, arm64 (aarch64-macos) and x86_64
# (x86_64-macos), in build-macos/build-aarch64/ and build-macos/build-x86_64/,
# with cmake/toolchain-zig-macos.cmake, and the tests with them, GoogleTest
# built from Debian's sources (/usr/src/googletest) with the same compiler;
# then checks with `file` that each binary is a Mach-O executable of its
# processor. Nothing runs them: this machine cannot.
#
# The toolchain is zig 0.11.0 from the npm registry, installed by
# scripts/zig.sh into build-macos/ on first use, with its caches.
set -eu
cd "$(dirname "$0")/.."
top=$PWD/build-macos

scripts/deps.sh --for "to cross-build plim and its tests for macOS" cmake make file googletest \
  nlohmann-json3-dev
# The wrappers that the toolchain file names: zig's compilers for each
# target, its archiver and ranlib.
tools=$(scripts/zig.sh aarch64-macos x86_64-macos)
# nlohmann-json's headers alone: its package's folder, /usr/include, would
# bring this machine's C library headers in ahead of macOS's.
rm -rf "$top/include" && mkdir -p "$top/include" && cp -R /usr/include/nlohmann "$top/include/"

failures=0
for arch in aarch64 x86_64; do
  build=$top/build-$arch
  cmake --log-level=WARNING -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-zig-macos.cmake --no-warn-unused-cli \
    -DPLIM_MACOS_TOOLS="$tools" -DPLIM_MACOS_ARCH="$arch" -DPLIM_WERROR="${WERROR:-OFF}" \
    -DPLIM_GTEST_SOURCE=/usr/src/googletest -DPLIM_JSON_INCLUDE="$top/include" >/dev/null
  cmake --build "$build" --target plim plim_tests -j "${JOBS:-2}"
  case $arch in
    aarch64) expected='Mach-O 64-bit arm64 executable' ;;
    x86_64) expected='Mach-O 64-bit x86_64 executable' ;;
  esac
  for binary in plim tests/plim_tests; do
    kind=$(file -b "$build/$binary")
    if echo "$kind" | grep -q "^$expected"; then
      echo "check-macos: $arch-macos: $binary: $kind"
    else
      echo "FAIL: $arch-macos: build-macos/build-$arch/$binary is \"$kind\", not a Mach-O executable for $arch"
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ]
