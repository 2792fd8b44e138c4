#!/bin/sh
# Usage: scripts/check-package.sh   (as root; WERROR=ON is passed on to make)
# Builds the Debian package with `make package`, checks its file list and
# control fields, runs lintian on it (no error, no warning), installs it with
# dpkg, runs the installed plim, and removes it again with dpkg -r, checking
# that its files are gone.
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
    echo "FAIL: $description"
    failures=$((failures + 1))
  fi
}

scripts/deps.sh zsh fish lintian
make package
version=$(sed -n 's/^project(plim VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=build/plim_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL: $deb was not built" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; if installed; then dpkg -r plim >/dev/null; fi' EXIT

files="/usr/bin/plim /usr/share/man/man1/plim.1.gz /usr/share/bash-completion/completions/plim
/usr/share/zsh/vendor-completions/_plim /usr/share/fish/vendor_completions.d/plim.fish
/usr/share/doc/plim/copyright /usr/share/doc/plim/changelog.gz"
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed -n 's|^\./|/|; /[^/]$/p' | sort >"$tmp/contents"
echo "$files" | tr ' ' '\n' | sort >"$tmp/expected"
check "dpkg-deb -c lists exactly the seven files" diff "$tmp/expected" "$tmp/contents"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is plim" test "$(field Package)" = plim
check "Version is $version" test "$(field Version)" = "$version"
# Depends must be what dpkg-shlibdeps finds in the packaged binary, whichever
# libraries it links dynamically, and the C library is always among them.
mkdir -p "$tmp/shlibs/debian"
printf 'Source: plim\n\nPackage: plim\nArchitecture: any\n' >"$tmp/shlibs/debian/control"
dpkg-deb -R "$deb" "$tmp/shlibs/debian/plim"
shlibs=$(cd "$tmp/shlibs" && dpkg-shlibdeps -O debian/plim/usr/bin/plim | sed -n 's/^shlibs:Depends=//p')
check "Depends ($(field Depends)) is what dpkg-shlibdeps computes ($shlibs)" \
  test "$(field Depends)" = "$shlibs"
check "Depends names libc6" sh -c 'echo "$1" | grep -qE "(^|, )libc6( |,|$)"' - "$(field Depends)"
check "Maintainer and Description set" test -n "$(field Maintainer)" -a -n "$(field Description)"
# lintian shows errors and warnings only (not its informational tags), and
# fails on them.
lintian_status=0
lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 || lintian_status=$?
grep -v '^running with root privileges is not recommended!$' "$tmp/lintian" >"$tmp/findings" || true
cat "$tmp/findings"
check "lintian finds no error and no warning" test "$lintian_status" -eq 0 -a ! -s "$tmp/findings"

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

echo "check-package: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
