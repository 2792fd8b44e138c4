#!/bin/sh
# Usage: scripts/deps.sh [--for REASON] PACKAGE...
# Makes sure the named Debian packages are installed. As root, installs the
# missing ones with apt-get, after one line naming them and REASON (a phrase
# such as "to build plim"), showing apt's and dpkg's own progress on standard
# error (a first install of the test packages takes minutes). When another package manager holds
# apt's or dpkg's lock, says so and waits for it, up to two minutes.
# Otherwise (not root) prints the exact command to run, with sudo and, for a
# machine without sudo, with su, and fails. Without
# apt-get, prints the line that installs them on Fedora or macOS and goes on.
set -eu
reason=""
if [ "${1-}" = --for ]; then
  reason=" $2"
  shift 2
fi
# Where Debian's package tools are missing (Fedora, macOS, another system),
# nothing can be checked or installed here: print the line that installs the
# packages there (Fedora's dnf, Homebrew on macOS; Debian's and both where
# neither is known), and go on; the build itself then says what it cannot
# find. A tool with no counterpart there is named apart: its tests skip.
if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  fedora="" brew="" none=""
  # add LIST WORD: LIST (a variable's name) gets WORD, once.
  add() {
    eval "list=\$$1"
    case " $list " in
      *" $2 "*) ;;
      *) eval "$1=\"\${$1:+\$$1 }\$2\"" ;;
    esac
  }
  for pkg in "$@"; do
    case "$pkg" in
      g++) add fedora gcc-c++; add brew xcode-select ;;
      make | git) add fedora "$pkg"; add brew xcode-select ;;
      googletest | libgtest-dev | libgmock-dev) add fedora gtest-devel; add fedora gmock-devel
        add brew googletest ;;
      nlohmann-json3-dev) add fedora json-devel; add brew nlohmann-json ;;
      libbenchmark-dev) add fedora google-benchmark-devel; add brew google-benchmark ;;
      npm) add fedora npm; add brew node ;;
      clang) add fedora clang; add none clang ;;
      libc++-dev | libc++abi-dev) add fedora libcxx-devel; add none libc++ ;;
      libclang-rt-dev) add fedora compiler-rt; add none compiler-rt ;;
      g++-aarch64-linux-gnu) add fedora gcc-c++-aarch64-linux-gnu; add none "$pkg" ;;
      qemu-user) add fedora qemu-user; add none "$pkg" ;;
      zsh | file) add fedora "$pkg" ;;  # macOS has them
      util-linux | strace | acl | btrfs-progs | dpkg-dev) add fedora "$pkg"; add none "$pkg" ;;
      *) add fedora "$pkg"; add brew "$pkg" ;;
    esac
  done
  brew_line=""
  case " $brew " in *" xcode-select "*) brew_line="xcode-select --install" ;; esac
  formulas=$(echo " $brew " | sed 's/ xcode-select / /; s/^ *//; s/ *$//')
  [ -n "$formulas" ] && brew_line="${brew_line:+$brew_line; }brew install $formulas"
  echo "No apt-get here to check packages with; this needs$reason:" >&2
  if [ "$(uname -s)" = Darwin ]; then
    [ -n "$brew_line" ] && echo "  macOS (Homebrew): $brew_line" >&2
    [ -n "$none" ] && echo "  (nothing on macOS for: $none; the tests that need them skip)" >&2
  elif command -v dnf >/dev/null 2>&1; then
    echo "  Fedora: sudo dnf install $fedora" >&2
  else
    echo "  Debian, Ubuntu: sudo apt-get install --no-install-recommends $*" >&2
    echo "  Fedora: sudo dnf install $fedora" >&2
    [ -n "$brew_line" ] && echo "  macOS (Homebrew): $brew_line" >&2
  fi
  exit 0
fi
missing=""
for pkg in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $pkg" ;;
  esac
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages$reason:$missing. Install them, then run this again:" >&2
  echo "  sudo apt-get install --no-install-recommends$missing" >&2
  echo "or, where there is no sudo, with root's password:" >&2
  echo "  su -c 'apt-get install --no-install-recommends$missing'" >&2
  exit 1
fi
echo "Installing Debian packages$reason:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
timeout=120

# "COMMAND (process PID)" of a process that holds one of the package locks, if
# any. lslocks (util-linux) finds the holder's path through /proc.
lock_holder() {
  command -v lslocks >/dev/null || return 0
  lslocks --noheadings --raw --output COMMAND,PID,PATH 2>/dev/null |
    awk '$3 == "/var/lib/dpkg/lock-frontend" || $3 == "/var/lib/dpkg/lock" ||
         $3 == "/var/lib/apt/lists/lock" { print $1 " (process " $2 ")"; exit }'
}
# apt-get waits for dpkg's lock (DPkg::Lock::Timeout below) but gives up at
# once on the lock of its package lists, so the wait for another package
# manager to finish (an unattended upgrade, another apt-get) happens here,
# with one line saying so.
waited=0
while holder=$(lock_holder) && [ -n "$holder" ] && [ $waited -lt $timeout ]; do
  [ $waited -eq 0 ] &&
    echo "Waiting for $holder to finish with the package database (up to $timeout s)..." >&2
  sleep 2
  waited=$((waited + 2))
done

# apt's own lines say what it fetches and unpacks, on standard error, so
# that standard output stays the build's. No pseudo-terminal meters, which
# a log or a pipe would fill with control characters.
options="-o Dpkg::Use-Pty=0 -o Dpkg::Progress-Fancy=0 -o DPkg::Lock::Timeout=$timeout"
# An out-of-date package list is no failure of its own: the install says
# which package it cannot find.
# shellcheck disable=SC2086
apt-get $options update >&2 || true
# shellcheck disable=SC2086
if ! apt-get $options install -y --no-install-recommends $missing >&2; then
  echo "Installing failed:$missing" >&2
  exit 1
fi
