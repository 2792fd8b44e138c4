#!/bin/sh
# Usage: scripts/test-as-user.sh [MAKE ARGUMENTS]   (as root, once the test
# packages are installed: run it after `make test`)
# Runs `make test` as an ordinary user, uid 65534, in a copy of the tree that
# this user owns, as someone who cloned or unpacked plim would: every test
# passes without root, or skips and says why. The copy leaves out .git and
# the build folders, as the release tarball does, so it builds from scratch.
# Fails where the tests wrote into the user's home directory.
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "test-as-user: must run as root (it runs the tests as uid 65534)" >&2
  exit 1
fi
user=65534
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/plim" "$tmp/home"
tar -c --anchored --exclude=./.git --exclude='./build*' . | tar -x -C "$tmp/plim"
chown -R "$user:$user" "$tmp"

start=$(date +%s)
(cd "$tmp/plim" && setpriv --reuid="$user" --regid="$user" --clear-groups \
  env HOME="$tmp/home" make test "$@")
echo "test-as-user: the build and the tests as uid $user took $(($(date +%s) - start)) s"
# Each test gives the shells and tools it starts a home of their own: the
# user's stays as it was.
left=$(cd "$tmp/home" && find . -mindepth 1 -maxdepth 3)
if [ -n "$left" ]; then
  echo "test-as-user: the tests wrote into the user's home directory:" $left >&2
  exit 1
fi
