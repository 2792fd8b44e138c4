#!/bin/sh
# Usage: scripts/check-package.sh   (as root; WERROR=ON is passed on to make)
# Builds the packages with `make package`, in Debian 11 (scripts/oldest.sh),
# for the machine's architecture and, cross-built, for arm64 (`make package
# ARCH=arm64`). For each
# architecture, the binary: no import newer than glibc 2.17; the Debian
# package: its file list and control fields, lintian (no error, no
# warning); the RPM package: the .deb's files with the same
# bytes and modes, its fields, requirements and rpmlint; the packaged binary
# run (the arm64 one under qemu-user). The machine's .deb is then installed
# with dpkg, run, and removed with dpkg -r, checking that its files are gone,
# and its .rpm installed into a scratch root with rpm, run from there and
# removed; the .deb also in Debian 11, where the suite's end-to-end tests
# run on the binary it installed. In a git checkout, also the release tarball of `make dist`, and
# the packages built again from a clone and from the unpacked tarball, in
# two other folders, one after the other: both must be byte for byte the
# same, or the first member that differs is named.
# shellcheck disable=SC2016 # the sh -c scripts take their values as "$1"
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: must run as root (it installs the package with dpkg -i)" >&2
  exit 1
fi
installed() {
  dpkg-query -W -f='${Status}' plim 2>/dev/null | grep -q ' installed$'
}
if installed; then
  echo "check-package: a plim package is installed already; remove it first (dpkg -r plim)" >&2
  exit 1
fi

passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
  description=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "FAIL: ${scope-}$description"
    failures=$((failures + 1))
  fi
}

scripts/deps.sh zsh fish lintian rpm rpmlint rpm2cpio cpio git dpkg-dev file qemu-user libc6-arm64-cross \
  binutils-aarch64-linux-gnu
version=$(sed -n 's/^project(plim VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The packages of each architecture, built in Debian 11: the machine's, in
# build-oldest/build/, and arm64, cross-built in
# build-oldest/build-arm64-release/ (`make package ARCH=arm64`). Its binary
# runs here under qemu-user, with the cross toolchain's C library.
native=$(dpkg --print-architecture)
architectures=$native
[ "$native" = arm64 ] || architectures="$native arm64"
use_arch() {  # use_arch ARCH: the names and paths of ARCH's packages, how to run its binary
  arch=$1
  case $arch in
    "$native") build=build-oldest/build rpm_arch=$(rpm --eval '%{_arch}') emulator="" objdump=objdump ;;
    arm64)
      build=build-oldest/build-arm64-release rpm_arch=aarch64
      emulator="qemu-aarch64 -L /usr/aarch64-linux-gnu" objdump=aarch64-linux-gnu-objdump ;;
  esac
  deb_name=plim_${version}_$arch.deb
  rpm_name=plim-$version-1.$rpm_arch.rpm
  deb=$build/$deb_name
  rpm=$build/$rpm_name
}
for arch in $architectures; do
  make package ARCH="$arch"
  use_arch "$arch"
  for package in "$deb" "$rpm"; do
    [ -f "$package" ] || { echo "FAIL: $package was not built" >&2; exit 1; }
  done
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; if installed; then dpkg -r plim >/dev/null; fi' EXIT

files="/usr/bin/plim /usr/share/man/man1/plim.1.gz /usr/share/bash-completion/completions/plim
/usr/share/zsh/vendor-completions/_plim /usr/share/fish/vendor_completions.d/plim.fish
/usr/share/doc/plim/copyright /usr/share/doc/plim/changelog.gz"
echo "$files" | tr ' ' '\n' | sort >"$tmp/expected"

field() { dpkg-deb -f "$deb" "$1"; }
rpm_tag() { rpm -qp --qf "%{$1}" "$rpm"; }

# The packages of each architecture, unpacked and checked where they were
# built; a failure names the architecture.
for arch in $architectures; do
  use_arch "$arch"
  t=$tmp/$arch
  mkdir "$t"
  scope="$arch: "
  dpkg-deb -c "$deb" | awk '{ print $NF }' | sed -n 's|^\./|/|; /[^/]$/p' | sort >"$t/contents"
  check "dpkg-deb -c lists exactly the seven files" diff "$tmp/expected" "$t/contents"
  check "Package is plim" test "$(field Package)" = plim
  check "Version is $version" test "$(field Version)" = "$version"
  check "Architecture is $arch" test "$(field Architecture)" = "$arch"
  mkdir -p "$t/shlibs/debian"
  dpkg-deb -R "$deb" "$t/shlibs/debian/plim"
  # The packages are for glibc 2.17 and later: the binary imports no symbol
  # of a newer one.
  newest=$($objdump -T "$t/shlibs/debian/plim/usr/bin/plim" | grep -o 'GLIBC_[0-9.]*' |
    sed 's/^GLIBC_//' | sort -uV | tail -n1)
  check "the binary imports nothing newer than GLIBC_2.17 (its newest: GLIBC_$newest)" \
    test "$(printf '%s\n' "$newest" 2.17 | sort -V | tail -n1)" = 2.17
  # Depends must be what dpkg-shlibdeps finds in the packaged binary, whichever
  # libraries it links dynamically, and the C library is always among them:
  # dpkg-shlibdeps of Debian 11, where the binary was built against glibc
  # 2.31 (Debian 12's symbols file dates __libc_start_main and sysconf at
  # 2.34, for the binaries built against it). The cross toolchain's C
  # library has no symbols file, from which dpkg-shlibdeps would compute it:
  # there it is libc6 (>= the binary's newest glibc version).
  if [ "$arch" = "$native" ]; then
    # shellcheck disable=SC2016 # the script takes its values as "$1"
    shlibs=$(scripts/oldest.sh sh -c 'cd "$(mktemp -d)" && mkdir debian &&
      printf "Source: plim\n\nPackage: plim\nArchitecture: any\n" >debian/control &&
      dpkg-deb -R "/src/build/$1" debian/plim && dpkg-shlibdeps -O debian/plim/usr/bin/plim' \
      - "$deb_name" | sed -n "/^shlibs:Depends=/{ s///; p; }")
  else
    shlibs="libc6 (>= $newest)"
  fi
  check "Depends ($(field Depends)) is what the binary needs ($shlibs)" \
    test "$(field Depends)" = "$shlibs"
  check "Depends names libc6" sh -c 'echo "$1" | grep -qE "(^|, )libc6( |,|$)"' - "$(field Depends)"
  check "Maintainer and Description set" test -n "$(field Maintainer)" -a -n "$(field Description)"
  # lintian shows errors and warnings only (not its informational tags), and
  # fails on them.
  lintian_status=0
  lintian --fail-on error,warning "$deb" >"$t/lintian" 2>&1 || lintian_status=$?
  grep -v '^running with root privileges is not recommended!$' "$t/lintian" >"$t/findings" || true
  cat "$t/findings"
  check "lintian finds no error and no warning" test "$lintian_status" -eq 0 -a ! -s "$t/findings"

  # The RPM package holds the .deb's files at the same places, with the same
  # bytes and modes, and says the same of itself.
  mkdir "$t/deb-files" "$t/rpm-files"
  dpkg-deb -x "$deb" "$t/deb-files"
  (cd "$t/rpm-files" && rpm2cpio "$OLDPWD/$rpm" | cpio -idm --quiet)
  rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | sed -n 's/^-[^ ]* //p' | sort \
    >"$t/rpm-contents"
  check "the .rpm lists the .deb's seven files" diff "$tmp/expected" "$t/rpm-contents"
  for tree in deb rpm; do
    (cd "$t/$tree-files" && find . -type f -printf '%m %p\n' | sort) >"$t/$tree-modes"
  done
  check "the .rpm's files have the .deb's modes" diff "$t/deb-modes" "$t/rpm-modes"
  check "the .rpm's files have the .deb's bytes" diff -r "$t/deb-files" "$t/rpm-files"
  check "plim --help runs from the .deb's files${emulator:+ under $emulator}" sh -c \
    '$1 "$2/usr/bin/plim" --help | head -n1 | grep -qx "Usage: plim <command> \[<args>\]"' \
    - "$emulator" "$t/deb-files"
  check "RPM Name, Version and Release are plim, $version, 1" \
    test "$(rpm_tag NAME) $(rpm_tag VERSION) $(rpm_tag RELEASE)" = "plim $version 1"
  check "RPM Arch is $rpm_arch" test "$(rpm_tag ARCH)" = "$rpm_arch"
  check "RPM License is MIT (the copyright file's Expat)" test "$(rpm_tag LICENSE)" = MIT
  # RPM distributions capitalise the summary; Debian's synopsis is lower case.
  synopsis=$(field Description | head -n1)
  check "RPM Summary ($(rpm_tag SUMMARY)) is the .deb's synopsis ($synopsis)" \
    test "$(rpm_tag SUMMARY)" = "$(echo "$synopsis" | sed 's/^./\U&/')"
  check "RPM Description is the .deb's" test "$(rpm_tag DESCRIPTION)" = \
    "$(field Description | sed '1d; s/^ //; s/^\.$//')"
  # Requires must be what rpm's dependency generator finds in the packaged
  # binary (the rpmlib() lines are rpm's own).
  rpm -qpR "$rpm" | grep -v '^rpmlib(' | sort >"$t/requires"
  "$(rpm --eval '%{_rpmconfigdir}')/rpmdeps" --requires "$t/rpm-files/usr/bin/plim" | sort \
    >"$t/rpmdeps"
  check "RPM Requires is what rpmdeps computes from the binary" diff "$t/rpmdeps" "$t/requires"
  check "RPM Requires names the 64-bit libc.so.6" grep -qx 'libc\.so\.6()(64bit)' "$t/requires"
  # rpmlint with the settings of RPM distributions (cmake/rpm/rpmlint.toml):
  # no error, and no warning but the two that docs/packaging.md explains.
  rpmlint_status=0
  rpmlint -c cmake/rpm/rpmlint.toml "$rpm" >"$t/rpmlint" 2>&1 || rpmlint_status=$?
  grep -E ': [EW]: ' "$t/rpmlint" >"$t/rpm-findings" || true
  cat "$t/rpm-findings"
  check "rpmlint finds no error" sh -c 'test "$1" -eq 0 && ! grep -q ": E: " "$2"' - \
    "$rpmlint_status" "$t/rpm-findings"
  check "rpmlint warns of nothing but no-url-tag and no-manual-page-for-binary" \
    sh -c '! grep ": W: " "$1" | grep -vE ": W: (no-url-tag|no-manual-page-for-binary plim)$"' \
    - "$t/rpm-findings"
done
scope=""

# The machine's own packages, installed and removed; the arm64 ones would
# need a multiarch dpkg and an arm64 system for rpm.
use_arch "$native"
# Installed into a scratch root, with a database of its own there; the C
# library is not in that database, hence --nodeps. --force-debian only
# silences Debian's rpm, which would point at alien.
root=$tmp/rpm-root
in_root() { rpm "$@" --force-debian --root "$root" --dbpath /var/lib/rpm; }
mkdir "$root"
in_root -i --nodeps "$PWD/$rpm"
check "rpm -i --root installs plim" sh -c 'rpm --root "$1" --dbpath /var/lib/rpm -q plim >/dev/null' - "$root"
# shellcheck disable=SC2086 # $files splits into the seven paths
check "rpm installs the seven files" sh -c 'root=$1; shift; for f; do test -f "$root$f" || exit 1; done' \
  - "$root" $files
check "plim --help runs from the scratch root" \
  sh -c '"$1/usr/bin/plim" --help | head -n1 | grep -qx "Usage: plim <command> \[<args>\]"' - "$root"
in_root -e plim
# shellcheck disable=SC2086
check "rpm -e removes the seven files" sh -c 'root=$1; shift; for f; do test ! -e "$root$f" || exit 1; done' \
  - "$root" $files

dpkg -i "$deb"
check "dpkg -i installs plim" installed
for file in $files; do
  check "$file installed" test -f "$file"
done
check "plim --help runs" sh -c '/usr/bin/plim --help | head -n1 | grep -qx "Usage: plim <command> \[<args>\]"'
# The shells find the completions where the package put them.
check "zsh searches /usr/share/zsh/vendor-completions" \
  zsh -f -c '(( ${fpath[(Ie)/usr/share/zsh/vendor-completions]} ))'
check "zsh's compinit finds _plim" \
  sh -c 'test "$(zsh -f -c "autoload -Uz compinit; compinit -u -D; print -r -- \${_comps[plim]-}")" = _plim'
check "fish completes plim's commands" \
  sh -c 'test "$(HOME=$1 fish -c "complete -C\"plim ap\"" | cut -f1)" = apply' - "$tmp"
mkdir "$tmp/work"
check "plim add and list work" sh -c 'cd "$1" && /usr/bin/plim add vimrc a b >/dev/null &&
  test "$(/usr/bin/plim list)" = vimrc' - "$tmp/work"

dpkg -r plim
check "dpkg -r removes plim" sh -c '! dpkg-query -W -f="\${Status}" plim 2>/dev/null | grep -q " installed$"'
for file in $files; do
  check "$file removed" test ! -e "$file"
done

# The machine's .deb in Debian 11, the oldest distribution it is for: it
# installs, plim runs, and the suite's end-to-end tests pass on the binary
# it installed (PLIM_TEST_BINARY; the test build of `make test-oldest`,
# made first where it is missing). There build-oldest/build/ is build/.
[ -x build-oldest/build-test/tests/plim_tests ] || make test-oldest
# shellcheck disable=SC2016 # the script takes its values as "$1"
check "the .deb installs and plim runs in Debian 11, where the end-to-end tests pass on it" \
  scripts/oldest.sh sh -c 'dpkg -i "build/$1" >/dev/null || exit 1
    plim --help | head -n1 | grep -qx "Usage: plim <command> \[<args>\]" &&
      PLIM_TEST_BINARY=/usr/bin/plim build-test/tests/plim_tests >"/tmp/end-to-end.log" 2>&1
    status=$?
    [ $status -eq 0 ] || grep -E "^\[  FAILED  \]|Failure" /tmp/end-to-end.log | head -n 40
    dpkg -r plim >/dev/null && exit $status' - "$deb_name"

if ! git rev-parse --verify --quiet HEAD >/dev/null 2>&1; then
  echo "check-package: no git checkout here: the tarball and reproducibility checks need one (skipped)"
  echo "check-package: $passes passed, $failures failed"
  [ "$failures" -eq 0 ]
  exit
fi

# The release tarball: HEAD's tracked files under plim-VERSION/, all dated
# the release date, its checksum beside it, and the same bytes every time.
make dist
tarball=build/plim-$version.tar.gz
check "sha256sum -c accepts the tarball's .sha256" \
  sh -c 'cd build && sha256sum --quiet -c "$1.sha256"' - "plim-$version.tar.gz"
# macOS has shasum (perl's, which Debian has too) in place of sha256sum.
check "shasum -a 256 -c accepts the tarball's .sha256" \
  sh -c 'cd build && shasum -a 256 -s -c "$1.sha256"' - "plim-$version.tar.gz"
tar -tzf "$tarball" | sed -n '/[^/]$/p' | sort >"$tmp/tarball-files"
git ls-files | sed "s|^|plim-$version/|" | sort >"$tmp/tracked"
check "the tarball holds the tracked files under plim-$version/, no more" \
  diff "$tmp/tracked" "$tmp/tarball-files"
release_date=$(sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' CHANGELOG.md | head -n1)
epoch=${SOURCE_DATE_EPOCH:-$(date -u -d "$release_date" +%s)}
TZ=UTC tar --full-time -tvzf "$tarball" | awk '{ print $4, $5 }' | sort -u >"$tmp/tarball-dates"
check "every member of the tarball is dated @$epoch" \
  test "$(cat "$tmp/tarball-dates")" = "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')"
cp "$tarball" "$tmp/first.tar.gz"
sleep 1
make dist >/dev/null 2>&1
check "make dist again gives the same bytes" cmp "$tmp/first.tar.gz" "$tarball"

# Prints where two packages of the same name differ: diffoscope's report
# when it is installed; else the first member whose listing or bytes differ
# (the ar member of a .deb, then the file in its tar; a file of a .rpm by its
# listing, else its header).
first_lines() {  # first_lines FILE_A FILE_B: the first line of each that the other lacks
  diff "$1" "$2" | grep -m1 '^<'
  diff "$1" "$2" | grep -m1 '^>'
}
first_difference() {  # first_difference PACKAGE_A PACKAGE_B
  if command -v diffoscope >/dev/null 2>&1; then
    diffoscope --text - "$1" "$2" | head -n 80
    return
  fi
  d=$tmp/difference
  rm -rf "$d"
  mkdir -p "$d/a" "$d/b"
  case $1 in
    *.deb)
      for member in $(ar t "$1"); do
        (cd "$d/a" && ar x "$1" "$member")
        (cd "$d/b" && ar x "$2" "$member")
        cmp -s "$d/a/$member" "$d/b/$member" && continue
        echo "first differing member: $member"
        case $member in *.tar*) ;; *) return ;; esac
        for side in a b; do
          TZ=UTC tar --full-time -tvf "$d/$side/$member" >"$d/$side.list"
          mkdir "$d/$side.files"
          tar -xf "$d/$side/$member" -C "$d/$side.files"
        done
        if ! cmp -s "$d/a.list" "$d/b.list"; then
          echo "first differing entry in $member:"
          first_lines "$d/a.list" "$d/b.list"
          return
        fi
        tar -tf "$d/a/$member" | while read -r entry; do
          if [ -f "$d/a.files/$entry" ] && ! cmp -s "$d/a.files/$entry" "$d/b.files/$entry"; then
            echo "first differing file in $member: $entry"
            break
          fi
        done
        return
      done
      echo "the members are the same: their ar headers differ"
      ;;
    *.rpm)
      rpm -qp --dump "$1" >"$d/a.list"
      rpm -qp --dump "$2" >"$d/b.list"
      if ! cmp -s "$d/a.list" "$d/b.list"; then
        echo "first differing file (path size mtime digest mode ...):"
        first_lines "$d/a.list" "$d/b.list"
        return
      fi
      for side in a b; do
        package=$1
        [ "$side" = b ] && package=$2
        { rpm -qpi "$package"; rpm -qpR "$package"; rpm -qp --provides "$package"
          rpm -qp --changelog "$package"; } >"$d/$side.header"
      done
      echo "the files are the same; first differing line of the header:"
      first_lines "$d/a.header" "$d/b.header" | grep . ||
        echo "(none that rpm -qpi shows: compare rpm -qp --xml of the two)"
      ;;
  esac
}
same_package() {  # same_package PACKAGE_A PACKAGE_B
  cmp -s "$1" "$2" && return
  first_difference "$1" "$2"
  return 1
}

# The packages again from two other trees at other paths: a clone of HEAD,
# then the unpacked tarball (no .git) under another name, later, with another
# umask and time zone.
mkdir "$tmp/a" "$tmp/b"
git clone -q --no-checkout --shared . "$tmp/a/plim"
git -C "$tmp/a/plim" checkout -q --detach "$(git rev-parse HEAD)"
tar -xzf "$tarball" -C "$tmp/b"
mv "$tmp/b/plim-$version" "$tmp/b/other-name"
# Both build in this tree's Debian 11 chroot, made once.
oldest_chroot=${OLDEST_CHROOT:-$PWD/build-oldest/chroot}
build_in() {  # build_in TREE UMASK TZ [MAKE ARGUMENTS]
  tree=$1 mask=$2 zone=$3
  shift 3
  if ! (cd "$tree" && umask "$mask" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL TZ="$zone" \
    OLDEST_CHROOT="$oldest_chroot" make "$@") >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log"
    echo "FAIL: make $* in $tree" >&2
    exit 1
  fi
}
start=$(date +%s)
for arch in $architectures; do
  use_arch "$arch"
  build_in "$tmp/a/plim" 022 UTC package ARCH="$arch"
  build_in "$tmp/b/other-name" 002 Asia/Kolkata package ARCH="$arch"
  check "$deb_name: the same bytes from a clone and from the tarball" \
    same_package "$tmp/a/plim/$deb" "$tmp/b/other-name/$deb"
  check "$rpm_name: the same bytes from a clone and from the tarball" \
    same_package "$tmp/a/plim/$rpm" "$tmp/b/other-name/$rpm"
done
echo "check-package: two more builds of the packages of $architectures took $(($(date +%s) - start)) s"
# The README's install works in the unpacked tarball too.
mkdir -p "$tmp/stage/usr"
build_in "$tmp/b/other-name" 022 UTC install PREFIX=/usr DESTDIR="$tmp/stage"
check "make install from the unpacked tarball installs a plim that runs" \
  sh -c '"$1/usr/bin/plim" --help | head -n1 | grep -qx "Usage: plim <command> \[<args>\]"' - "$tmp/stage"

echo "check-package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
