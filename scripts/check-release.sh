#!/bin/sh
# Usage: scripts/check-release.sh   (as root, on x86_64 Linux; `make test-release`)
# Checks the static release binaries of `make release` (scripts/release.sh):
# - the release, built again in another folder, has the same bytes;
# - `file` calls each binary statically linked and position-independent;
# - the suite's end-to-end tests (the tests of every test file that runs the
#   binary) pass on each, run by the test build of `make test` (build-test/,
#   made first where it is missing): the x86_64 binary natively, the aarch64
#   one under qemu-aarch64. PLIM_TEST_BINARY names the binary under test,
#   PLIM_TEST_EMULATOR the emulator that runs it;
# - each binary lists and applies a profile in a root file system that holds
#   nothing but the binary, the profile and its source (`chroot ROOT /plim`),
#   the aarch64 one through a statically linked qemu-aarch64 copied in.
# shellcheck disable=SC2016 # the sh -c scripts take their values as "$1"
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "check-release: must run as root (it runs the binaries in a chroot)" >&2
  exit 1
fi
scripts/deps.sh --for "to check the release binaries (qemu-user-static: a qemu-aarch64 that runs in an empty root)" \
  file qemu-user-static
chroot=$(command -v chroot)
version=$(sed -n 's/^project(plim VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
  description=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "FAIL: $description"
    failures=$((failures + 1))
  fi
}

scripts/release.sh build-release
scripts/release.sh build-release/again >/dev/null
check "the release built in another folder has the same bytes (SHA256SUMS)" \
  cmp build-release/SHA256SUMS build-release/again/SHA256SUMS

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The tests run plim as other users too, who must reach the binaries.
chmod 755 "$tmp"

# The suites of the test files that run the binary, as a GoogleTest filter.
suites=$(grep -l 'PlimTest\|run_plim\|plim_command' tests/*_test.cpp |
  xargs sed -n 's/^TEST\(_F\|_P\)\{0,1\}(\([A-Za-z0-9_]*\),.*/\2/p' | sort -u)
filter=$(printf '%s.*:' $suites)

for arch in x86_64 aarch64; do
  tar -xzf "build-release/plim-$version-linux-$arch.tar.gz" -C "$tmp"
  plim=$tmp/plim-$version-linux-$arch/plim
  case $arch in
    x86_64) emulator="" machine='x86-64' ;;
    aarch64) emulator=/usr/bin/qemu-aarch64-static machine='ARM aarch64' ;;
  esac
  check "$arch: file calls plim a static, position-independent, stripped $machine executable" sh -c \
    'file -b "$1" | grep -q "^ELF 64-bit LSB pie executable, $2, .*static-pie linked, stripped$"' \
    - "$plim" "$machine"
  [ -x build-test/tests/plim_tests ] || make test
  log=$tmp/$arch-tests.log
  check "$arch: the end-to-end tests pass on the release binary" sh -c \
    'PLIM_TEST_BINARY="$1" PLIM_TEST_EMULATOR="$2" build-test/tests/plim_tests \
      --gtest_filter="$3" >"$4" 2>&1 ||
      { grep -E -A8 "^\[ RUN|Failure" "$4" | grep -v "^\[       OK" | head -n 80; exit 1; }' \
    - "$plim" "$emulator" "$filter" "$log"
  grep -E '^\[  PASSED  \]|tests? ran' "$log" | sed "s/^/check-release: $arch: /"

  # A root file system with the binary, a profile of one link rule and its
  # source, and nothing else: no C library, no loader, no /etc.
  root=$tmp/root-$arch
  mkdir -p "$root/.plim" "$root/dotfiles"
  cp "$plim" "$root/plim"
  echo 'set number' >"$root/dotfiles/vimrc"
  printf '[vimrc]\nsrc = "/dotfiles/vimrc"\ndst = "/home/al/.vimrc"\nmode = "link"\n' \
    >"$root/.plim/default.toml"
  # Nothing from this machine's environment reaches the run (env -i).
  run=""
  if [ "$arch" = aarch64 ]; then
    cp /usr/bin/qemu-aarch64-static "$root/qemu"
    run=/qemu
  fi
  check "$arch: plim list runs in a root file system without a C library" sh -c \
    'test "$(env -i "$3" "$1" $2 /plim list)" = vimrc' - "$root" "$run" "$chroot"
  check "$arch: plim apply places a link there" sh -c \
    'test "$(env -i "$3" "$1" $2 /plim apply)" = "Linkto: [vimrc] > /home/al/.vimrc" &&
     test "$(readlink "$1/home/al/.vimrc")" = /dotfiles/vimrc' - "$root" "$run" "$chroot"
done

echo "check-release: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
