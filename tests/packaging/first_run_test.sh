#!/bin/bash
# Usage: first_run_test.sh README PLIM_BINARY
#
# Runs the README's first run as written, as an ordinary user (started as
# root, it runs itself again as uid 65534), with plim on the PATH, on an
# account that git knows no name for: the README's own `git config` lines
# must give it one. Two temporary home directories stand in for /home/al on
# two machines, each with a ~/.bashrc of its own. The first block of the
# section runs on the first machine; a bare copy of its repository then stands
# in for the one that the README's address names (through git's
# url.insteadOf), and the second block runs on the second machine. Checks
# every command's output against the README, then the outcome: on both
# machines ~/.bashrc is a link to the repository's bashrc, which holds the
# first machine's file, and the second machine's own file was kept.
set -u
here=$(dirname "$(realpath "$0")")

if [[ $(id -u) == 0 ]]; then
  # Everything the user needs goes into a directory of its own.
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  cp "$0" "$here/session_lib.bash" "$1" "$2" "$copy/"
  chown -R 65534:65534 "$copy"
  # A cross-built plim comes as a script that starts it under an emulator;
  # the user may not reach the build it names in a private folder.
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/$(basename "$2")" --help \
    >/dev/null 2>&1; then
    echo "SKIP: uid 65534 cannot run $2 here"
    exit 0
  fi
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i PATH="$PATH" LANG=C.UTF-8 \
    bash "$copy/$(basename "$0")" "$copy/$(basename "$1")" "$copy/$(basename "$2")"
  exit
fi

readme=$(realpath "$1")
plim=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/first/al" "$tmp/second/al"
ln -s "$plim" "$tmp/bin/plim"
PATH="$tmp/bin:$PATH"
# shellcheck source=tests/packaging/session_lib.bash
source "$here/session_lib.bash"
# No identity from the environment or the machine's git settings, and none
# guessed from the host name (which works on some hosts, not on others).
unset GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL EMAIL \
  GIT_CONFIG_GLOBAL GIT_CONFIG_SYSTEM
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=user.useConfigOnly \
  GIT_CONFIG_VALUE_0=true
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then ((passes++)); else echo "FAIL: $1"; ((failures++)); fi
}

# A machine: its home directory with its own ~/.bashrc.
machine() {
  export HOME=$tmp/$1/al
  cd "$HOME" || exit 1
  echo "# the $1 machine's bashrc" >.bashrc
}

# On the machine $1: ~/.bashrc links to the repository's bashrc, which holds
# the first machine's file.
check_placed() {
  check "$1 machine: ~/.bashrc links to ~/dotfiles/bashrc" \
    test "$(readlink ~/.bashrc)" = "$HOME/dotfiles/bashrc"
  check "$1 machine: the link leads to the first machine's file" \
    grep -qx "# the first machine's bashrc" ~/.bashrc
}

for block in 1 2; do
  [[ $(session_text "$readme" 'First run' $block) == *'$ plim apply'* ]] ||
    { echo "FAIL: no session $block with plim apply in the README's First run"; exit 1; }
done

machine first
replay "$(session_text "$readme" 'First run' 1)"
check_placed first
check "first machine: the rule and the file are committed" \
  test "$(git -C ~/dotfiles ls-files | paste -sd,)" = ".plim/default.toml,bashrc"
git clone -q --bare ~/dotfiles "$tmp/remote/al/dotfiles.git"

machine second
git config --global url."$tmp/remote/".insteadOf git@example.org:
replay "$(session_text "$readme" 'First run' 2)"
check_placed second
check "second machine: its own file was kept" \
  grep -qx "# the second machine's bashrc" ~/.bashrc.orig

echo "$passes passed, $failures failed"
((failures == 0))
