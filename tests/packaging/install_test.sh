#!/bin/sh
# Usage: install_test.sh SOURCE_DIR BUILD_DIR VERSION [EMULATOR]
# Installs the build into a DESTDIR as `make install` does, checks every file
# that belongs there (the manual page and the changelog naming VERSION), then
# checks that `make uninstall` with the same DESTDIR and PREFIX removes them
# all, and the folder share/doc/plim, and the link to the fish completion in
# /etc/fish/completions that the user's guide tells how to make where it points to
# the removed file (a link to another install's file stays), and names the
# link in ~/.config/fish/completions that it leaves, only where the home holds
# one to the removed file. Done for the default
# prefix /usr/local and for
# /usr, where zsh completions go to vendor-completions (Debian's zsh searches
# that, not site-functions, under /usr). Then checks the line that an install
# into a prefix whose bin is not on PATH prints.
# EMULATOR, a command line such as "qemu-aarch64 -L /usr/aarch64-linux-gnu",
# runs the installed binary of a cross-build.
set -u
src=$1
build=$2
emulator=${4-}
version=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# bits PATH: its permission bits in octal (GNU stat, then a Mac's).
bits() { stat -c %a "$1" 2>/dev/null || stat -f %Lp "$1"; }

destdir=$(mktemp -d)
trap 'rm -rf "$destdir" "$destdir.home"' EXIT

# check_prefix PREFIX ZSH_DIR
check_prefix() {
  prefix=$1
  root=$destdir$prefix
  # fish is installed: an install into /usr/local puts its completion where
  # that fish searches too.
  files=7
  mkdir -p "$destdir/etc/fish"
  [ "$prefix" = /usr/local ] && files=8
  if ! DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >"$destdir.log" 2>&1; then
    cat "$destdir.log"
    fail "cmake --install --prefix $prefix"
  fi
  rm -f "$destdir.log"
  for entry in "bin/plim 755" "share/man/man1/plim.1.gz 644" \
    "share/doc/plim/copyright 644" "share/doc/plim/changelog.gz 644" \
    "share/bash-completion/completions/plim 644" "share/zsh/$2/_plim 644" \
    "share/fish/vendor_completions.d/plim.fish 644"; do
    file=${entry% *}
    mode=${entry#* }
    if [ ! -f "$root/$file" ]; then
      fail "$prefix/$file not installed"
    elif [ "$(bits "$root/$file")" != "$mode" ]; then
      fail "$prefix/$file has mode $(bits "$root/$file"), not $mode"
    fi
  done
  gzip -dc "$root/share/man/man1/plim.1.gz" | cmp -s "$build/plim.1" - ||
    fail "installed man page differs from $build/plim.1"
  gzip -dc "$root/share/man/man1/plim.1.gz" | grep -q "^\.TH PLIM 1 [0-9-]* \"plim $version\" " ||
    fail "the manual page's footer does not name plim $version"
  gzip -dc "$root/share/doc/plim/changelog.gz" | head -n1 | grep -qxF "plim ($version) unstable; urgency=medium" ||
    fail "the changelog's latest entry is not $version"
  grep -q '^License: Expat$' "$root/share/doc/plim/copyright" || fail "copyright names no licence"
  # shellcheck disable=SC2086
  $emulator "$root/bin/plim" --help | grep -q '^Usage: plim <command>' || fail "installed plim --help"
  count=$(find "$destdir" ! -type d | wc -l)
  [ "$count" -eq "$files" ] || { fail "$count files installed under $prefix:"; find "$destdir" ! -type d; }
  if [ "$prefix" = /usr/local ]; then
    cmp -s "$src/completions/plim.fish" "$destdir/etc/fish/completions/plim.fish" ||
      fail "no fish completion in /etc/fish/completions after an install into $prefix"
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -C "$src" uninstall DESTDIR="$destdir" \
      PREFIX="$prefix" >/dev/null || fail "make uninstall"
    left=$(find "$destdir" ! -type d)
    [ -z "$left" ] || fail "left after make uninstall PREFIX=$prefix: $left"
  fi

  # The link the user's guide had root make, to /usr/local's file.
  mkdir -p "$destdir/etc/fish/completions"
  ln -s /usr/local/share/fish/vendor_completions.d/plim.fish "$destdir/etc/fish/completions/"
  # A home whose fish completion links to /usr/local's file.
  home=$destdir.home
  mkdir -p "$home/.config/fish/completions"
  ln -sf /usr/local/share/fish/vendor_completions.d/plim.fish "$home/.config/fish/completions/"
  said=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u SUDO_USER HOME="$home" \
    make -s -C "$src" uninstall DESTDIR="$destdir" PREFIX="$prefix") || fail "make uninstall"
  rm -rf "$home"
  if [ "$prefix" = /usr/local ]; then
    [ ! -L "$destdir/etc/fish/completions/plim.fish" ] ||
      fail "make uninstall PREFIX=$prefix left the link to its fish completion in /etc/fish/completions"
  else
    [ -L "$destdir/etc/fish/completions/plim.fish" ] ||
      fail "make uninstall PREFIX=$prefix removed the link to /usr/local's fish completion"
    rm -f "$destdir/etc/fish/completions/plim.fish"
  fi
  hint="make uninstall: $home/.config/fish/completions/plim.fish links to the removed fish completion; remove it: rm $home/.config/fish/completions/plim.fish"
  if [ "$prefix" = /usr/local ]; then
    printf '%s\n' "$said" | grep -qxF "$hint" ||
      fail "make uninstall PREFIX=$prefix does not name the link in ~/.config/fish/completions; it said: $said"
  elif printf '%s\n' "$said" | grep -q 'config/fish'; then
    fail "make uninstall PREFIX=$prefix names a link to another install's fish completion: $said"
  fi
  left=$(find "$destdir" ! -type d)
  [ -z "$left" ] || fail "left after make uninstall PREFIX=$prefix: $left"
  [ ! -e "$root/share/doc/plim" ] || fail "make uninstall PREFIX=$prefix left $prefix/share/doc/plim"
  [ -d "$root/share/doc" ] || fail "make uninstall PREFIX=$prefix removed $prefix/share/doc"
}

check_prefix /usr/local site-functions
check_prefix /usr vendor-completions

# install_notice PATH: what installing under /home/al/.local prints on
# standard error, with that PATH.
cmake=$(command -v cmake)
install_notice() {
  { PATH=$1 DESTDIR=$destdir "$cmake" --install "$build" --prefix /home/al/.local >/dev/null; } 2>&1
}
notice="plim: /home/al/.local/bin is not on your PATH; add it there, and \
/home/al/.local/share/zsh/site-functions to zsh's fpath (the README's Set-up section says how \
for each shell)"
got=$(install_notice /usr/bin:/bin)
[ "$got" = "$notice" ] || fail "installed where PATH does not lead, the install printed \"$got\""
got=$(install_notice /usr/bin:/home/al/.local/bin/:/bin)
[ -z "$got" ] || fail "installed where PATH leads, the install printed \"$got\""

[ $failures -eq 0 ] && echo "install and uninstall: all files in place and removed"
[ $failures -eq 0 ]
