#!/bin/bash
# Usage: readme_test.sh README GUIDE TROUBLESHOOTING PLIM_BINARY
#
# Follows the README and the user's guide as a new user would, in order, on
# a fresh home directory that stands in for /home/al (with the ~/.bashrc that
# a new account has): the README's example and first run, then the guide's
# walk-through and profiles, with the real binary, checking that every
# command prints what they show (standard output and standard error
# together), and that the guide's Undo puts files in place of the links.
# Also checks that the guide's first TOML example is byte for
# byte the file that the walk-through's two `add` commands write, that the
# hand-written examples after it hold the rules that the guide says, that
# plim prints each line of the troubleshooting page's table of failures, and
# that its check of a hand-edited profile tells the profiles plim refuses
# from those it reads.
set -u
readme=$(realpath "$1")
guide=$(realpath "$2")
troubleshooting=$(realpath "$3")
real_plim=$(realpath "$4")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/al"
ln -s "$real_plim" "$tmp/bin/plim"
PATH="$tmp/bin:$PATH"
export HOME=$tmp/al
echo "# a new account's bashrc" >"$HOME/.bashrc"
# shellcheck source=tests/packaging/session_lib.bash
source "$(dirname "$0")/session_lib.bash"
forget_git_identity

session=$(session_text "$readme" "$first_machine_sections")
[[ $session == *'$ plim apply'* ]] || { echo "FAIL: no session found in $readme"; exit 1; }
replay "$session"
session=$(session_text "$guide" 'Walk-through|Profiles')
[[ $session == *'$ plim apply'* ]] || { echo "FAIL: no session found in $guide"; exit 1; }
replay "$session"

# The guide's Undo, run where the walk-through left off: every target that a
# rule of the default profile placed as a link is a file of its own after
# it, with its source's text and mode.
undo=$(session_text "$guide" 'Undo')
[[ $undo == *'plim list'* ]] || { echo "FAIL: no loop in the guide's Undo"; exit 1; }
(cd ~/dotfiles && eval "$undo") >/dev/null
for rule in bashrc vimrc; do
  target=$HOME/.$rule source=$HOME/dotfiles/$rule
  if [[ -f $target && ! -L $target ]] && cmp -s "$source" "$target" &&
    [[ $(ls -l "$source" | cut -c1-10) == $(ls -l "$target" | cut -c1-10) ]]; then
    ((passes++))
  else
    echo "FAIL: the guide's Undo left $target so: $(ls -l "$target")"
    ((failures++))
  fi
done

# The written layout shown in the guide is what `add` writes.
mkdir "$tmp/layout" && cd "$tmp/layout" || exit 1
plim add vimrc vimrc ~/.vimrc >/dev/null
plim add gitconfig gitconfig ~/.gitconfig -m copy >/dev/null
# The text of the guide's Nth TOML example.
toml_example() {
  awk -v n="$1" '/^```toml$/{ i++; next } /^```$/{ if (i == n) exit } i == n' "$guide"
}
toml_example 1 >"$tmp/example.toml"
if cmp -s "$tmp/example.toml" .plim/default.toml; then
  ((passes++))
else
  echo "FAIL: the guide's profile example differs from what plim writes:"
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
  got=$(plim list 2>&1 | paste -sd, -)
  plim add z a b >/dev/null 2>&1
  after=$(sed -n 's/^\[\(.*\)\]$/\1/p' .plim/default.toml | paste -sd, -)
  if [[ $got == "$rules" && $after == "$rules,z" ]]; then
    ((passes++))
  else
    echo "FAIL: TOML example $example holds the rules [$got], and [$after] after an add;" \
      "the guide says [$rules]"
    ((failures++))
  fi
done

# The table of failures: each line in it is what plim prints, word for word,
# in a directory of its own where the commands beside it (a table keyed by the
# line) make that failure; RULE, NAME, SRC, DST, VALUE and PATH stand for r,
# p, the full paths of src and dst there, Copy, and the full path of team
# there. Two run plim as other users: one who may not read the source, and
# one without a home directory; one gives a link to another user. Only root
# may do so: run by anyone else, these three rows are skipped, each with a
# line saying so.
add() { plim add r "$PWD/src" "$PWD/dst" -p p; }
as_user() { env -u HOME setpriv --reuid="$1" --regid="$1" --clear-groups "${@:2}"; }
# Tried with plim itself: a cross-built plim runs under an emulator that,
# once it is the other user, may not reach a build in a private folder.
may_switch_users=''
setpriv --reuid=65534 --regid=65534 --clear-groups "$real_plim" --help >/dev/null 2>&1 &&
  may_switch_users=1
skips=0
# The table, kept in two lists (bash 3.2, a Mac's, has no associative
# arrays): failure_case LINE COMMANDS adds a row.
case_lines=() case_commands=()
failure_case() { case_lines+=("$1"); case_commands+=("$2"); }
failure_case 'Skiped: [RULE] target DST exists' \
  'echo a >src; echo b >dst; add; plim apply -p p'
failure_case 'Skiped: [RULE] source SRC not exists' \
  'add; plim apply -p p'
failure_case 'Skiped: [RULE] DST: File exists (os error 17)' \
  'echo a >src; ln -s nowhere dst; add; plim apply -p p'
failure_case 'Skiped: [RULE] DST: Permission denied (os error 13)' \
  'echo a >src; chmod 600 src; add; as_user 65534 plim apply -p p'
failure_case 'Profile [NAME]: Empty profile' \
  'plim list -p p'
failure_case 'Rule [RULE]: Not found' \
  'plim add x a b -p p; plim show r -p p'
failure_case 'Rule [RULE]: Duplicate (use -o to overwrite)' \
  'add; add'
failure_case 'Profile [NAME]: Failed to decode' \
  'mkdir .plim; echo "[r" >.plim/p.toml; plim list -p p'
failure_case 'Profile [NAME]: Failed to read' \
  'mkdir -p .plim/p.toml; plim list -p p'
failure_case 'Profile [NAME]: Failed to write' \
  'touch .plim; add'
# A save in place (the profile has a second name) that holds the lock for
# 6 s, its ftruncate delayed; the PID it names is the test's to know.
failure_case 'Profile [NAME]: Waiting up to 5 seconds for process PID, which holds it' \
  'add; ln .plim/p.toml other; strace -o /dev/null -e inject=ftruncate:delay_enter=6000000 "$real_plim" del r -p p >/dev/null & sleep 0.5; plim list -p p 2>&1 | sed -E "s/(process [0-9]+|another process),/process PID,/"; wait'
# A copy whose source another process keeps open and writes for 7 s: the
# lease tells at once; the portable build waits out its 5 s of quiet time.
failure_case 'Skiped: [RULE] DST: the source is being written' \
  'echo a >src; plim add r "$PWD/src" "$PWD/dst" -m copy -p p >/dev/null; (exec 3>>src; for _ in $(seq 140); do echo x >&3; sleep 0.05; done) & sleep 0.3; plim apply -p p; wait'
# A copy's source reached through another user's link (PATH: team).
failure_case 'Skiped: [RULE] DST: the symbolic link PATH is not followed: another user could have put it there or moved it there' \
  'mkdir real; echo a >real/src; ln -s real team; chown -h 54321 team; plim add r "$PWD/team/src" "$PWD/dst" -m copy -p p >/dev/null; plim apply -p p'
failure_case "Error parsing option '-m' with value 'VALUE': Invalid mode" \
  'plim add r a b -m Copy'
failure_case 'Error: Failed to expand ~ to home path' \
  "plim add r '~/src' '~/dst' -p p; as_user 54321 plim apply -p p"
# commands_for LINE: the commands of LINE's row, if any.
commands_for() {
  local i
  for ((i = 0; i < ${#case_lines[@]}; i++)); do
    [[ ${case_lines[i]} == "$1" ]] && { printf '%s' "${case_commands[i]}"; return; }
  done
}
shown=$'\n'
chmod 755 "$tmp"
while IFS= read -r line; do
  shown+=$line$'\n'
  commands=$(commands_for "$line")
  if [[ -z $commands ]]; then
    echo "FAIL: nothing here makes the troubleshooting page's failure line: $line"
    ((failures++))
    continue
  fi
  if [[ ($commands == *as_user* || $commands == *chown*) && -z $may_switch_users ]]; then
    echo "SKIP: the troubleshooting page's line $line: plim runs as another user there, and only root may switch users (or that user cannot run $real_plim)"
    ((skips++))
    continue
  fi
  if [[ $commands == *strace* ]] && ! command -v strace >/dev/null; then
    echo "SKIP: the troubleshooting page's line $line: it needs strace (Linux only), which is missing"
    ((skips++))
    continue
  fi
  dir=$(mktemp -d "$tmp/failure.XXXXXX") && chmod 755 "$dir"
  expected=${line//RULE/r}
  expected=${expected//NAME/p}
  expected=${expected//SRC/$dir/src}
  expected=${expected//DST/$dir/dst}
  expected=${expected//VALUE/Copy}
  expected=${expected//PATH/$dir/team}
  got=$(cd "$dir" && eval "$commands" 2>&1)
  if grep -qxF -- "$expected" <<<"$got"; then
    ((passes++))
  else
    echo "FAIL: the troubleshooting page's line $expected"; echo "--- got"; echo "$got"
    ((failures++))
  fi
done < <(awk '/^## /{ on = ($0 == "## The table of failures") } on && /^\| `/' "$troubleshooting" |
  cut -d'`' -f2)
for line in "${case_lines[@]}"; do
  [[ $shown == *$'\n'"$line"$'\n'* ]] || { echo "FAIL: the troubleshooting page's table of failures lacks: $line"; ((failures++)); }
done

# The troubleshooting page's check of a profile that fails to decode, run on
# broken profiles, each of which plim refuses and the check must name a
# mistake in, and on profiles in every form plim reads, where it must print
# nothing.
decode_check=$(session_text "$troubleshooting" 'A hand-edited profile' |
  sed -n "/^python3 - /,/^EOF\$/p")
broken_profiles=(
  $'[r]\nsrc = "a"\ndst = "b"\nmode = "Copy"'
  $'[r]\nsrc = "a"\ndst = "b"\nmode = copy'
  $'[r]\nsrc = "a"\ndst = "b"'
  $'[r]\ndst = "b"\nmode = "link"'
  $'[r]\nsrc = 1\ndst = "b"\nmode = "link"'
  $'[r]\nsrc = "a"\ndst = true\nmode = "link"'
  $'[r]\nsrc = "a"\ndst = "b"\nmode = ["link"]'
  'r = { src = "a", dst = "b", mode = {} }'
  'r = { src = "a", dst = "b", mode = { copy = {}, link = {} } }'
  'r = { src = "a", dst = "b", mode = { copy = 1 } }'
  'r = { src = "a", dst = "b", mode = { copy = [1] } }'
  'r = { src = "a", dst = "b", mode = { Link = {} } }'
  'r = "a"'
  'r = 1'
  'r = ["a", "b"]'
  'r = ["a", 2, "link"]'
  'r = ["a", "b", "Link"]'
  $'[[r]]\nsrc = "a"\ndst = "b"\nmode = "link"'
  $'[r]\nsrc = "a"\ndst = "b"\nmode = "link"\n[r]\nsrc = "a"'
  $'r = ["a\xff", "b", "link"]'
)
readable_profiles=(
  ''
  "$(toml_example 1)"
  "$(toml_example 2)"
  "$(toml_example 3)"
  "$(toml_example 4)"
  'r = { src = "a", dst = "b", mode = { link = [] }, note = 1 }'
  'r = ["a", "b", { copy = {} }, "ignored"]'
  $'[r]\nsrc = "a"\ndst = "b"\n[r.mode.copy]'
)
# check_profile TEXT BROKEN: plim refuses TEXT exactly when BROKEN is 1, and
# the check says so.
check_profile() {
  local dir said status refused=0
  dir=$(mktemp -d "$tmp/decode.XXXXXX")
  mkdir "$dir/.plim" && printf '%s\n' "$1" >"$dir/.plim/default.toml"
  said=$(cd "$dir" && bash -c "$decode_check" 2>&1)
  status=$?
  [[ $(cd "$dir" && plim list 2>&1) == 'Profile [default]: Failed to decode' ]] && refused=1
  if ((refused != $2)); then
    echo "FAIL: the test takes this profile for $( (($2)) && echo broken || echo readable)," \
      "but plim list says otherwise:"; echo "$1"
    ((failures++))
  elif (($2)) && [[ $status == 0 || -z $said ]]; then
    echo "FAIL: the page's check finds nothing wrong in a profile that plim refuses:"; echo "$1"
    ((failures++))
  elif ! (($2)) && [[ $status != 0 || -n $said ]]; then
    echo "FAIL: the page's check says \"$said\" of a profile that plim reads:"; echo "$1"
    ((failures++))
  else
    ((passes++))
  fi
}
if [[ $decode_check != 'python3 - .plim/default.toml <<'* ]]; then
  echo "FAIL: no check of a profile in the troubleshooting page's A hand-edited profile"
  ((failures++))
elif ! python3 -c 'import tomllib' 2>/dev/null && ! python3 -c 'import tomli' 2>/dev/null; then
  echo "SKIP: the troubleshooting page's check of a profile: it needs Python 3.11 or later" \
    "(tomllib) or tomli, and $(python3 --version 2>&1 || echo 'python3 is missing') here has neither"
  ((skips++))
else
  for text in "${broken_profiles[@]}"; do check_profile "$text" 1; done
  for text in "${readable_profiles[@]}"; do check_profile "$text" 0; done
fi

tally="$passes passed, $failures failed"
((skips == 0)) || tally+=", $skips skipped"
echo "$tally"
((failures == 0))
