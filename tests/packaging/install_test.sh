#!/bin/sh
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
# Installs the build into a DESTDIR as `make install` does, checks every file
# that belongs there, then checks that `make uninstall` with the same DESTDIR
# and PREFIX removes them all. Done for the default prefix /usr/local and for
# /usr, where zsh completions go to vendor-completions (Debian's zsh searches
# that, not site-functions, under /usr).
set -u
src=$1
build=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

destdir=$(mktemp -d)
trap 'rm -rf "$destdir"' EXIT

# check_prefix PREFIX ZSH_DIR
check_prefix() {
  prefix=$1
  root=$destdir$prefix
  if ! DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >"$destdir.log" 2>&1; then
    cat "$destdir.log"
    fail "cmake --install --prefix $prefix"
  fi
  rm -f "$destdir.log"
  for entry in "bin/plim 755" "share/man/man1/plim.1 644" \
    "share/bash-completion/completions/plim 644" "share/zsh/$2/_plim 644" \
    "share/fish/vendor_completions.d/plim.fish 644"; do
    file=${entry% *}
    mode=${entry#* }
    if [ ! -f "$root/$file" ]; then
      fail "$prefix/$file not installed"
    elif [ "$(stat -c %a "$root/$file")" != "$mode" ]; then
      fail "$prefix/$file has mode $(stat -c %a "$root/$file"), not $mode"
    fi
  done
  cmp -s "$src/docs/plim.1" "$root/share/man/man1/plim.1" || fail "installed man page differs"
  "$root/bin/plim" --help | grep -q '^Usage: plim <command>' || fail "installed plim --help"
  count=$(find "$destdir" ! -type d | wc -l)
  [ "$count" -eq 5 ] || { fail "$count files installed under $prefix:"; find "$destdir" ! -type d; }

  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" uninstall DESTDIR="$destdir" \
    PREFIX="$prefix" || fail "make uninstall"
  left=$(find "$destdir" ! -type d)
  [ -z "$left" ] || fail "left after make uninstall PREFIX=$prefix: $left"
}

check_prefix /usr/local site-functions
check_prefix /usr vendor-completions

[ $failures -eq 0 ] && echo "install and uninstall: all files in place and removed"
[ $failures -eq 0 ]
