#!/bin/bash
# Usage: team_test.sh GUIDE PLIM_BINARY
#
# Follows the user's guide's "Setting up a team folder" with two real users:
# root's set-up as written, then al's session and bo's, each as that user
# (with the groups a new login gives), checking that every command prints
# what the guide shows. The users, their group and their homes live in a
# mount namespace of the test's own, over a copy of /etc and empty /home and
# /srv, so the machine's accounts stay as they were. Needs root, unshare,
# useradd and setpriv: without them it skips, saying why (status 77).
set -u
here=$(dirname "$(realpath "$0")")
skip() { echo "SKIP: the guide's team folder set-up: $1"; exit 77; }

if [[ -z ${TEAM_TEST_SCRATCH-} ]]; then
  [[ $(id -u) == 0 ]] || skip "only root may add users and groups"
  for tool in unshare mount useradd groupadd usermod setpriv; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a private mount namespace here (a chroot whose root is no mount point, say)"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  TEAM_TEST_SCRATCH=$scratch unshare --mount --propagation private bash "$0" "$@"
  exit
fi

guide=$(realpath "$1")
tmp=$TEAM_TEST_SCRATCH
chmod 755 "$tmp"
mkdir "$tmp/bin"
cp "$here/session_lib.bash" "$tmp/"
cp "$(realpath "$2")" "$tmp/bin/plim"
cp -a /etc "$tmp/etc"
mount --bind "$tmp/etc" /etc &&
  mount -t tmpfs -o mode=755 tmpfs /home &&
  mkdir -p /srv && mount -t tmpfs -o mode=755 tmpfs /srv ||
  skip "no bind or tmpfs mounts here"
# A cross-built plim comes as a script that starts it under an emulator,
# which another user may not reach.
setpriv --reuid=65534 --regid=65534 --clear-groups "$tmp/bin/plim" --help >/dev/null 2>&1 ||
  skip "another user cannot run $2 here"

useradd -m -s /bin/bash al && useradd -m -s /bin/bash bo || { echo "FAIL: useradd"; exit 1; }
blocks=$(awk '/^## /{ on = ($0 == "## Team folders") } on' "$guide")
section=$(awk '/^### Setting up a team folder$/{ on = 1; next } /^##/{ on = 0 } on' <<<"$blocks")
# The Nth indented block of the set-up, without its indentation.
block() {
  awk -v n="$1" '/^    /{ if (!inside) { i++; inside = 1 } if (i == n) print substr($0, 5); next }
    { inside = 0 }' <<<"$section"
}
[[ $(block 1) == *groupadd* ]] || { echo "FAIL: no set-up in the guide's team folder"; exit 1; }
(set -e; eval "$(block 1)") || { echo "FAIL: root's set-up in the guide failed"; exit 1; }

status=0
# session USER N: the Nth block replayed as USER, in a new login's groups.
session() {
  setpriv --reuid="$1" --regid="$1" --init-groups \
    env -i HOME="/home/$1" PATH="$tmp/bin:$PATH" LANG=C.UTF-8 shown_home="/home/$1" \
    bash -c 'tmp=$(mktemp -d) && source "$1" && replay "$2" &&
      echo "$3: $passes passed, $failures failed"; rm -rf "$tmp"; ((failures == 0))' \
    session "$tmp/session_lib.bash" "$(block "$2")" "$1" || status=1
}
session al 2
session bo 3
exit $status
