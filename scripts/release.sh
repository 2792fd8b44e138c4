#!/bin/sh
# Usage: scripts/release.sh [FOLDER]   (on x86_64 Linux; `make release`)
# Builds the static release binaries of plim for Linux, x86_64 and aarch64,
# with zig's clang and libc++ against musl (cmake/toolchain-zig-linux-musl.cmake;
# scripts/zig.sh installs zig), stripped, and packs each with the manual
# page, the completions, the licence and cmake/release/INSTALL into
# FOLDER/plim-VERSION-linux-ARCH.tar.gz, with FOLDER/SHA256SUMS beside them
# (`sha256sum -c SHA256SUMS` reads it). FOLDER is build-release/ unless
# given; each architecture builds in FOLDER/ARCH/.
#
# The same sources give the same bytes in any folder: no path of the build
# folder in the binary, no build id, the archive's members sorted by name,
# owned by root, readable by all and writable by the owner only, every date
# the release date of CHANGELOG.md (SOURCE_DATE_EPOCH), gzip without a name
# or date of its own.
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-release}
mkdir -p "$out"
out=$(cd "$out" && pwd)

scripts/deps.sh --for "to build the release binaries" cmake make gzip >&2
tools=$(scripts/zig.sh x86_64-linux-musl aarch64-linux-musl)
version=$(sed -n 's/^project(plim VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
date=$(sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' CHANGELOG.md | head -n1)
SOURCE_DATE_EPOCH=$(cmake -DDATE="$date" -P cmake/ReleaseDate.cmake)
export SOURCE_DATE_EPOCH

rm -f "$out/SHA256SUMS"
for arch in x86_64 aarch64; do
  build=$out/$arch
  cmake --log-level=WARNING -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLIM_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-zig-linux-musl.cmake --no-warn-unused-cli \
    -DPLIM_MUSL_TOOLS="$tools" -DPLIM_MUSL_ARCH="$arch" -DPLIM_WERROR="${WERROR:-OFF}" >/dev/null
  cmake --build "$build" --target plim plim_documents -j "${JOBS:-2}"
  name=plim-$version-linux-$arch
  stage=$build/stage
  rm -rf "$stage"
  mkdir -p "$stage/$name/completions"
  cp "$build/plim" "$stage/$name/plim"
  cp "$build/plim.1" LICENSE cmake/release/INSTALL "$stage/$name/"
  cp completions/plim.bash completions/_plim completions/plim.fish "$stage/$name/completions/"
  chmod 755 "$stage/$name/plim"
  (cd "$stage" && tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --mode=a+rX,go-w --format=gnu -cf - "$name") | gzip -9n >"$out/$name.tar.gz"
  (cd "$out" && sha256sum "$name.tar.gz" >>SHA256SUMS)
  echo "release: $out/$name.tar.gz"
done
