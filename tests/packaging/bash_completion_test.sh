#!/bin/bash
# Usage: bash_completion_test.sh COMPLETION_SCRIPT PLIM_BINARY
#
# Sources the bash completion and checks the candidates that _plim leaves in
# COMPREPLY for a table of partial command lines. Rule names come from a
# stand-in `plim` first on PATH (so the table can hold awkward names), then
# from the real binary, whose help texts must also name exactly the options
# and commands that the completion offers.
set -u
script=$(realpath "$1")
real_plim=$(realpath "$2")
# shellcheck source=tests/packaging/completion_lib.bash
source "$(dirname "$0")/completion_lib.bash"
make_fixture "$real_plim"

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: cannot source $script"; exit 1; }

# check WORD... :: EXPECTED...
# The words are the command line up to the cursor, the last one being the word
# under the cursor (possibly empty).
check() {
  local words=()
  while [[ $1 != :: ]]; do words+=("$1"); shift; done
  shift
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE="${words[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _plim "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}" 2>"$tmp/stderr"
  verdict "${words[*]}" "$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}")" "$@"
}

cd "$tmp/fake/work" || exit 1
PATH="$tmp/fake/bin:$PATH"
# Commands and the top level.
check plim '' :: add del show list apply help --help
check plim a :: add apply
check plim -- :: --help
check plim help '' :: add del show list apply
check plim help s :: show
check plim frob ::
# Options of each command.
check plim add - :: -m --mode -p --profile -o --overwrite --help
check plim add --p :: --profile
check plim del - :: -p --profile --help
check plim show -- :: --profile --help
check plim list '' :: -p --profile --help
check plim apply - :: -p --profile --help
# Option values.
check plim add r s d -m '' :: copy link
check plim add r s d --mode c :: copy
check plim list -p '' :: default work nested/laptop nested/deeper/old
check plim apply --profile n :: nested/laptop nested/deeper/old
check plim del -p w :: work
# Rule names of the chosen profile for del and show.
check plim del '' :: bashrc 'git\ config' vimrc
check plim show v :: vimrc
check plim show g :: 'git\ config'
check plim del -p work '' :: vim-work "it\\'s"
check plim show --profile work v :: vim-work
check plim show vimrc -p w :: work
check plim del -p "'work'" v :: vim-work
check plim del -p missing '' ::
check plim show -- b :: bashrc
check plim show vimrc '' :: -p --profile --help
check plim del vimrc -- '' ::
# add: a new rule name, then two paths.
check plim add '' ::
check plim add r d :: dots
check plim add r dots/v :: dots/vimrc
check plim add -m copy r dots/vimrc dots/b :: dots/bashrc
check plim add r s d '' :: -m --mode -p --profile -o --overwrite --help

# The same against the real binary.
cd "$tmp/real/work" || exit 1
PATH="$tmp/real/bin:${PATH#"$tmp/fake/bin:"}"
check plim del '' :: 'git\ config' vimrc
check plim show -p work '' :: vim-work
check plim list -p '' :: default work
check plim del -p nothing '' ::

# Every option that `plim COMMAND --help` lists is offered, and nothing else;
# so is every command of `plim --help`.
help_options() {
  plim "$@" --help | sed -n 's/^  \(-[a-z]\), \(--[a-z]*\).*/\1 \2/p; s/^  \(--[a-z]*\) .*/\1/p' |
    tr ' ' '\n'
}
# lines_of COMMAND...: the lines COMMAND prints, into the array $lines (no
# mapfile: bash 3.2, a Mac's, lacks it).
lines_of() {
  local line
  lines=()
  while IFS= read -r line; do lines+=("$line"); done < <("$@")
}
for command in add del show list apply; do
  lines_of help_options "$command"
  check plim "$command" - :: "${lines[@]}"
done
help_commands() { plim --help | sed -n '/^Commands:/,$s/^  \([a-z]*\) .*/\1/p'; }
lines_of help_commands
check plim '' :: "${lines[@]}" help --help

finish
