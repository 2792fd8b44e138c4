#!/bin/bash
# Usage: readme_test.sh README PLIM_BINARY
#
# Replays the shell sessions of the README's walk-through and profile sections
# with the real binary, for a user whose home directory stands in for
# /home/al, and checks that every command prints what the README shows
# (standard output and standard error together). Also checks that the first
# TOML example is byte for byte the file that the walk-through's two `add`
# commands write, that the hand-written examples after it hold the rules that
# the README says, and that plim prints each line of the table of failures.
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
# shellcheck source=tests/packaging/session_lib.bash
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

# The table of failures: each line in it is what plim prints, word for word,
# in a directory of its own where the commands beside it (a table keyed by the
# line) make that failure; RULE, NAME, SRC, DST and VALUE stand for r, p, the
# full paths of src and dst there, and Copy. Two run plim as other users: one
# who may not read the source, and one without a home directory. Only root
# may switch users: run by anyone else, these two rows are skipped, each
# with a line saying so.
add() { plim add r "$PWD/src" "$PWD/dst" -p p; }
as_user() { env -u HOME setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }
# Tried with plim itself: a cross-built plim runs under an emulator that,
# once it is the other user, may not reach a build in a private folder.
may_switch_users=''
setpriv --reuid=65534 --regid=65534 --clear-groups "$real_plim" --help >/dev/null 2>&1 &&
  may_switch_users=1
skips=0
declare -A failure_cases=(
  ['Skiped: [RULE] target DST exists']='echo a >src; echo b >dst; add; plim apply -p p'
  ['Skiped: [RULE] source SRC not exists']='add; plim apply -p p'
  ['Skiped: [RULE] DST: File exists (os error 17)']='echo a >src; ln -s nowhere dst; add; plim apply -p p'
  ['Skiped: [RULE] DST: Permission denied (os error 13)']='echo a >src; chmod 600 src; add; as_user 65534 plim apply -p p'
  ['Profile [NAME]: Empty profile']='plim list -p p'
  ['Rule [RULE]: Not found']='plim add x a b -p p; plim show r -p p'
  ['Rule [RULE]: Duplicate (use -o to overwrite)']='add; add'
  ['Profile [NAME]: Failed to decode']='mkdir .plim; echo "[r" >.plim/p.toml; plim list -p p'
  ['Profile [NAME]: Failed to read']='mkdir -p .plim/p.toml; plim list -p p'
  ['Profile [NAME]: Failed to write']='touch .plim; add'
  ["Error parsing option '-m' with value 'VALUE': Invalid mode"]='plim add r a b -m Copy'
  ['Error: Failed to expand ~ to home path']="plim add r '~/src' '~/dst' -p p; as_user 54321 plim apply -p p"
)
declare -A shown=()
chmod 755 "$tmp"
while IFS= read -r line; do
  shown[$line]=1
  commands=${failure_cases[$line]-}
  if [[ -z $commands ]]; then
    echo "FAIL: nothing here makes the README's failure line: $line"
    ((failures++))
    continue
  fi
  if [[ $commands == *as_user* && -z $may_switch_users ]]; then
    echo "SKIP: the README's line $line: plim runs as another user there, and only root may switch users (or that user cannot run $real_plim)"
    ((skips++))
    continue
  fi
  dir=$(mktemp -d "$tmp/failure.XXXXXX") && chmod 755 "$dir"
  expected=${line//RULE/r}
  expected=${expected//NAME/p}
  expected=${expected//SRC/$dir/src}
  expected=${expected//DST/$dir/dst}
  expected=${expected//VALUE/Copy}
  got=$(cd "$dir" && eval "$commands" 2>&1)
  if grep -qxF -- "$expected" <<<"$got"; then
    ((passes++))
  else
    echo "FAIL: the README's line $expected"; echo "--- got"; echo "$got"
    ((failures++))
  fi
done < <(awk '/^## /{ on = ($0 == "## When something goes wrong") } on && /^\| `/' "$readme" |
  cut -d'`' -f2)
for line in "${!failure_cases[@]}"; do
  [[ -n ${shown[$line]-} ]] || { echo "FAIL: the README's table of failures lacks: $line"; ((failures++)); }
done

tally="$passes passed, $failures failed"
((skips == 0)) || tally+=", $skips skipped"
echo "$tally"
((failures == 0))
