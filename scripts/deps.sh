#!/bin/sh
# Usage: scripts/deps.sh PACKAGE...
# Makes sure the named Debian packages are installed. As root, installs the
# missing ones with apt-get, quietly: apt's and dpkg's output goes to a log
# that is shown only when the installation fails. Otherwise prints the exact
# command to run and fails.
set -eu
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
  echo "Missing Debian packages:$missing. Install them, then run this again:" >&2
  echo "  sudo apt-get install --no-install-recommends$missing" >&2
  exit 1
fi
echo "Installing Debian packages:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# No progress meters: apt's (-qq), dpkg's "Reading database ... 5%" (no pty)
# and the fancy status line.
quiet="-qq -o Dpkg::Use-Pty=0 -o Dpkg::Progress-Fancy=0"
# An out-of-date package list is no failure of its own: the install says
# which package it cannot find.
# shellcheck disable=SC2086
apt-get $quiet update >"$log" 2>&1 || true
# shellcheck disable=SC2086
if ! apt-get $quiet install -y --no-install-recommends $missing >>"$log" 2>&1; then
  cat "$log" >&2
  echo "Installing failed:$missing" >&2
  exit 1
fi
