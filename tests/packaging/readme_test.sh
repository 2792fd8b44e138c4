#!/bin/bash
# Usage: readme_test.sh README PLIM_BINARY
#
# Replays the shell sessions of the README's walk-through and profile sections
# with the real binary, for a user whose home directory stands in for
# /home/al, and checks that every command prints what the README shows
# (standard output and standard error together). Also checks that the first
# TOML example is byte for byte the file that the walk-through's two `add`
# commands write, and that the hand-written examples after it hold the rules
# that the README says.
set -u
readme=$(realpath "$1")
real_plim=$(realpath "$2")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/al/dotfiles"
ln -s "$real_plim" "$tmp/bin/plim"
PATH="$tmp/bin:$PATH"
export HOME=$tmp/al
for file in vimrc gitconfig ssh_config; do echo "# $file" >"$HOME/dotfiles/$file"; done
# shellcheck source=session_lib.bash
source "$(dirname "$0")/session_lib.bash"

session=$(session_text "$readme" 'Walk-through|Profiles')
[[ $session == *'$ plim apply'* ]] || { echo "FAIL: no session found in $readme"; exit 1; }
replay "$session"

# The written layout shown in the README is what `add` writes.
mkdir "$tmp/layout" && cd "$tmp/layout" || exit 1
plim add vimrc ~/dotfiles/vimrc ~/.vimrc >/dev/null
plim add gitconfig ~/dotfiles/gitconfig ~/.gitconfig -m copy >/dev/null
# The text of the README's Nth TOML example.
toml_example() {
  awk -v n="$1" '/^```toml$/{ i++; next } /^```$/{ if (i == n) exit } i == n' "$readme"
}
toml_example 1 >"$tmp/example.toml"
if cmp -s "$tmp/example.toml" .plim/default.toml; then
  ((passes++))
else
  echo "FAIL: the README's profile example differs from what plim writes:"
  diff "$tmp/example.toml" .plim/default.toml
  ((failures++))
fi

# The hand-written examples: the rules `plim list` finds in each, and the
# tables of the file that the next `add` (of a rule z) writes, where the
# wrong example's bashrc is gone.
for entry in "2 bashrc,tmux,vimrc" "3 vimrc" "4 bashrc,vimrc"; do
  example=${entry% *}
  rules=${entry#* }
  rm -rf .plim && mkdir .plim
  toml_example "$example" >.plim/default.toml
  got=$(plim list 2>&1 | paste -sd,)
  plim add z a b >/dev/null 2>&1
  after=$(sed -n 's/^\[\(.*\)\]$/\1/p' .plim/default.toml | paste -sd,)
  if [[ $got == "$rules" && $after == "$rules,z" ]]; then
    ((passes++))
  else
    echo "FAIL: TOML example $example holds the rules [$got], and [$after] after an add;" \
      "the README says [$rules]"
    ((failures++))
  fi
done

echo "$passes passed, $failures failed"
((failures == 0))
