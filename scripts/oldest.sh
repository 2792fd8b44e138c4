#!/bin/sh
# Usage: scripts/oldest.sh COMMAND [ARGUMENTS]   (as root)
# Runs COMMAND (`make test`, say) in the tree, in the oldest Debian still
# served, Debian 11 (bullseye), with its tools: CMake 3.18, g++ 10,
# GoogleTest 1.10, glibc 2.31.
# What builds there runs on every glibc from 2.17 on, as long as the binary
# imports no newer symbol, so the release packages are made there.
#
# Debian 11 lives in a chroot, by default build-oldest/chroot (OLDEST_CHROOT
# names another, as check-package.sh does to share one between trees). The
# first run makes it with debootstrap from the mirror that apt's own
# configuration names (a few minutes); later runs reuse it. Inside, the
# Makefile's front door (scripts/deps.sh) installs the packages each target
# needs, as on any Debian.
#
# The tree is seen at /src in the chroot. Its build folders there are folders
# of build-oldest/ here (build/ is build-oldest/build), so that they never
# mix with the builds of this machine's tools: the chroot's `make package`
# leaves its packages in build-oldest/build/ and
# build-oldest/build-arm64-release/.
# The mounts live in a mount namespace of their own and end with the command.
set -eu
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  echo "Usage: scripts/oldest.sh COMMAND [ARGUMENTS]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "oldest: must run as root (it makes a chroot and mounts into it)" >&2
  exit 1
fi
suite=bullseye
tree=$PWD
root=${OLDEST_CHROOT:-$tree/build-oldest/chroot}

# The Debian mirror that apt uses here: the first URIs of a deb822 .sources
# file, else the first deb line of sources.list, leaving out the security
# archive (another layout). Never one written into this script.
mirror() {
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && awk '$1 == "URIs:" { for (i = 2; i <= NF; i++) print $i }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; break } }' "$file"
  done
}

if [ ! -x "$root/usr/bin/make" ]; then
  scripts/deps.sh --for "to make the Debian 11 chroot" debootstrap
  url=$(mirror | grep -v -- '-security' | head -n1)
  if [ -z "$url" ]; then
    echo "oldest: apt names no Debian mirror here (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list)" >&2
    exit 1
  fi
  echo "oldest: making Debian 11 in $root from $url (once; a few minutes)" >&2
  # A chroot left half made by an interrupted run is made again from scratch.
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! debootstrap --variant=minbase --include=make "$suite" "$root.new" "$url" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "oldest: debootstrap failed; its log ends above" >&2
    rm -rf "$root.new"
    exit 1
  fi
  mkdir "$root.new/src"
  mv "$root.new" "$root"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The build folders of the chroot, here under build-oldest/, and their
# mount points in the tree (empty folders where the tree has none).
mounts=""
for folder in build build-test build-portable build-arm64 build-arm64-release; do
  mkdir -p "build-oldest/$folder" "$folder"
  mounts="$mounts $folder"
done

# shellcheck disable=SC2016 # the script takes its values as "$1"...
unshare --mount --propagation private sh -c '
  set -e
  root=$1 tree=$2 mounts=$3
  shift 3
  mount --bind "$tree" "$root/src"
  for folder in $mounts; do
    mount --bind "$tree/build-oldest/$folder" "$root/src/$folder"
  done
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs tmpfs "$root/tmp"
  exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ${TZ:+TZ=$TZ} \
    ${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH} sh -c "cd /src && exec \"\$@\"" - "$@"
' - "$root" "$tree" "$mounts" "$@"
