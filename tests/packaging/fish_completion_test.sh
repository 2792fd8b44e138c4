#!/bin/bash
# Usage: fish_completion_test.sh COMPLETION_SCRIPT PLIM_BINARY
#
# Checks the fish completion with `fish -n`, then asks fish for the candidates
# of partial command lines (complete -C) and compares them with a table. Rule
# names come from a stand-in `plim` first on PATH, then from the real binary.
set -u
script=$(realpath "$1")
real_plim=$(realpath "$2")
fish -n "$script" || { echo "FAIL: fish -n $script"; exit 1; }
# shellcheck source=tests/packaging/completion_lib.bash
source "$(dirname "$0")/completion_lib.bash"
make_fixture "$real_plim"

# check LINE :: EXPECTED...   (the candidates of LINE, descriptions dropped)
check() {
  local line=$1
  shift 2
  # shellcheck disable=SC2016 # $argv is fish's, expanded by fish
  verdict "$line" "$(fish --no-config -c 'source $argv[1]; complete -C$argv[2]' \
                       "$script" "$line" 2>"$tmp/stderr" | cut -f1)" "$@"
}

cd "$tmp/fake/work" || exit 1
PATH="$tmp/fake/bin:$PATH"
check 'plim ' :: add del show list apply help
check 'plim a' :: add apply
check 'plim -' :: --help
check 'plim add -' :: -m --mode -p --profile -o --overwrite --help
check 'plim apply -' :: -p --profile --help
check 'plim add r s d -m ' :: copy link
check 'plim list -p ' :: default work nested/laptop nested/deeper/old
check 'plim apply --profile n' :: nested/laptop nested/deeper/old
check 'plim del ' :: bashrc 'git config' vimrc
check 'plim show -p work ' :: vim-work "it's"
check "plim show -p 'work' v" :: vim-work
check 'plim del -p missing ' ::
check 'plim del vimrc ' ::
check 'plim show -- b' :: bashrc
check 'plim add r dots/v' :: dots/vimrc
check 'plim add r ' :: dots/
check 'plim add ' ::
check 'plim list ' ::

cd "$tmp/real/work" || exit 1
PATH="$tmp/real/bin:${PATH#"$tmp/fake/bin:"}"
check 'plim del ' :: 'git config' vimrc
check 'plim show --profile work ' :: vim-work

finish
