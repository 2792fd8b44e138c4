#!/bin/bash
# Usage: first_run_test.sh README GUIDE PLIM_BINARY
#
# Follows the README as written, in order, as an ordinary user (started as
# root, it runs itself again as uid 65534) on a fresh account that git knows
# no name for and that has no ~/.ssh: the README's own lines must make what
# they need. Two temporary home directories stand in for /home/al on two
# machines, each with a ~/.bashrc of its own. The example and the first run
# run on the first machine; a bare copy of its repository then stands in for
# the one that the README's address names (through git's url.insteadOf),
# and the section "A second machine" runs on the second. Checks every
# command's output against the README, and that these sections hold every
# session of it; then the outcome: on both machines ~/.bashrc is a link to
# the repository's bashrc, which holds the first machine's file, and the
# second machine's own file was kept; the first machine's private
# ~/.ssh/config arrives on the second as a copy that is private again, in a
# private ~/.ssh that apply made, under the usual umask 022. Then the guide's
# Secrets: its first part on the first machine adds a second secret and the
# hooks, its second part makes a third machine from a clone, where every
# placed secret must be readable by the user alone, and stay so in the
# repository through a pull that changes one.
set -u
here=$(dirname "$(realpath "$0")")

if [[ $(id -u) == 0 ]]; then
  # Everything the user needs goes into a directory of its own.
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  cp "$0" "$here/session_lib.bash" "$1" "$2" "$3" "$copy/"
  chown -R 65534:65534 "$copy"
  # A cross-built plim comes as a script that starts it under an emulator;
  # the user may not reach the build it names in a private folder.
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/$(basename "$3")" --help \
    >/dev/null 2>&1; then
    echo "SKIP: uid 65534 cannot run $3 here"
    exit 0
  fi
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i PATH="$PATH" LANG=C.UTF-8 \
    bash "$copy/$(basename "$0")" "$copy/$(basename "$1")" "$copy/$(basename "$2")" \
    "$copy/$(basename "$3")"
  exit
fi

readme=$(realpath "$1")
guide=$(realpath "$2")
plim=$(realpath "$3")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/first/al" "$tmp/second/al"
ln -s "$plim" "$tmp/bin/plim"
PATH="$tmp/bin:$PATH"
# shellcheck source=tests/packaging/session_lib.bash
source "$here/session_lib.bash"
forget_git_identity
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then ((passes++)); else echo "FAIL: $1"; ((failures++)); fi
}

# A machine: its home directory with its own ~/.bashrc.
machine() {
  export HOME=$tmp/$1/al
  cd "$HOME" || exit 1
  echo "# the $1 machine's bashrc" >.bashrc
}
umask 022

# On the machine $1: ~/.bashrc links to the repository's bashrc, which holds
# the first machine's file.
check_placed() {
  check "$1 machine: ~/.bashrc links to ~/dotfiles/bashrc" \
    test "$(readlink ~/.bashrc)" = "$HOME/dotfiles/bashrc"
  check "$1 machine: the link leads to the first machine's file" \
    grep -qx "# the first machine's bashrc" ~/.bashrc
}

first=$(session_text "$readme" "$first_machine_sections")
second=$(session_text "$readme" 'A second machine')
for part in first second; do
  [[ ${!part} == *'$ plim apply'* ]] ||
    { echo "FAIL: no session with plim apply for the $part machine in the README"; exit 1; }
done
check "the README's sessions are all in its example, first run and second machine" \
  test "$(session_text "$readme" '.*' | grep -c '^\$ ')" = \
  "$(printf '%s\n%s\n' "$first" "$second" | grep -c '^\$ ')"

# mode PATH: its permission bits, in octal.
mode() { stat -c %a "$1" 2>/dev/null || stat -f %Lp "$1"; }  # GNU, then BSD (a Mac)

machine first
replay "$first"
check_placed first
check "first machine: the rules and the files are committed" \
  test "$(git -C ~/dotfiles ls-files | paste -sd, -)" = \
  ".plim/default.toml,.plim/secrets.toml,bashrc,secrets/ssh_config"
check "first machine: ~/.ssh/config is a private copy" \
  test "$(mode ~/.ssh/config) $(mode ~/.ssh)" = "600 700"
git clone -q --bare ~/dotfiles "$tmp/remote/al/dotfiles.git"

machine second
git config --global url."$tmp/remote/".insteadOf git@example.org:
replay "$second"
check_placed second
check "second machine: its own file was kept" \
  grep -qx "# the second machine's bashrc" ~/.bashrc.orig
check "second machine: ~/.ssh/config is the first machine's" \
  cmp -s ~/.ssh/config "$tmp/first/al/.ssh/config"
check "second machine: ~/.ssh/config and ~/.ssh are private" \
  test "$(mode ~/.ssh/config) $(mode ~/.ssh)" = "600 700"

# The guide's Secrets: the first part on the first machine, then pushed; the
# second part on a third machine.
secrets_setup=$(session_text "$guide" 'Secrets' 1)
secrets_clone=$(session_text "$guide" 'Secrets' 2)
[[ $secrets_setup == *core.hooksPath* && $secrets_clone == *'git clone'* ]] ||
  { echo "FAIL: no set-up and clone of the secrets in the guide's Secrets"; exit 1; }
machine first
replay "$secrets_setup"
(cd ~/dotfiles && git push -q "$tmp/remote/al/dotfiles.git" HEAD)
mkdir -p "$tmp/third/al"
machine third
git config --global url."$tmp/remote/".insteadOf git@example.org:
replay "$secrets_clone"
# Every target of the profile secrets, with the home expanded.
secret_targets() {
  local rule
  plim list -p secrets | while IFS= read -r rule; do
    plim show -p secrets -- "$rule" | sed -n "s|^Target: ~|$HOME|p"
  done
}
targets=$(cd ~/dotfiles && secret_targets)
check "third machine: the guide's clone places both secrets" test "$(($(wc -l <<<"$targets")))" = 2
while IFS= read -r target; do
  check "third machine: $target and its folder are readable by the user alone" \
    test "$(mode "$target") $(mode "$(dirname "$target")")" = "600 700"
done <<<"$targets"

# A pull that brings a new version of a secret leaves it private in the
# repository too.
(
  export HOME=$tmp/first/al
  cd ~/dotfiles && echo "# a new line" >>secrets/ssh_config && git commit -q -am 'ssh config, changed' &&
    git push -q "$tmp/remote/al/dotfiles.git" HEAD
)
(cd ~/dotfiles && git pull -q)
check "third machine: the pull brought the new ssh config" \
  grep -qx "# a new line" ~/dotfiles/secrets/ssh_config
check "third machine: the pulled ssh config is private" \
  test "$(mode ~/dotfiles/secrets/ssh_config)" = 600

echo "$passes passed, $failures failed"
((failures == 0))
