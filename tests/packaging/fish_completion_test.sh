#!/bin/bash
# Usage: fish_completion_test.sh COMPLETION_SCRIPT PLIM_BINARY README
#
# Checks the fish completion with `fish -n`, then asks fish for the candidates
# of partial command lines (complete -C) and compares them with a table. Rule
# names come from a stand-in `plim` first on PATH, then from the real binary.
# Last, checks where fish finds a completion file, as the user's guide tells,
# and that the README's line for fish puts ~/.local/bin on its PATH.
set -u
script=$(realpath "$1")
real_plim=$(realpath "$2")
readme=$(realpath "$3")
# shellcheck source=tests/packaging/completion_lib.bash
source "$(dirname "$0")/completion_lib.bash"
fish -n "$script" || { echo "FAIL: fish -n $script"; exit 1; }
make_fixture "$real_plim"
# fish without the user's or the system's configuration: --no-config, which
# fish before 3.3 (Debian 11's 3.1) lacks; there it reads an empty
# configuration folder of its own instead.
if fish --no-config -c true 2>/dev/null; then
  bare_fish=(fish --no-config)
else
  mkdir "$tmp/no-config"
  bare_fish=(env XDG_CONFIG_HOME="$tmp/no-config" fish)
fi
# Nor any completion installed on the machine (a `make install`, the
# package), which fish would load on top of the script under test, so that
# every candidate came twice: an empty home, and an empty $fish_complete_path,
# which every fish since 3.0 searches and nothing else. A stand-in for an
# installed completion, which offers "installed", lies where fish 3.5 and
# later would find it without that.
mkdir -p "$tmp/empty-home" "$tmp/installed/fish/vendor_completions.d"
echo "complete -c plim -f -a installed" >"$tmp/installed/fish/vendor_completions.d/plim.fish"
bare_fish=(env HOME="$tmp/empty-home" XDG_DATA_HOME="$tmp/empty-home" \
  XDG_DATA_DIRS="$tmp/installed" "${bare_fish[@]}")

# check LINE :: EXPECTED...   (the candidates of LINE, descriptions dropped)
check() {
  local line=$1
  shift 2
  # The script and the line go in through the environment: fish before 3.2
  # gives -c no $argv.
  # shellcheck disable=SC2016 # $script and $line are fish's, expanded by fish
  verdict "$line" "$(script=$script line=$line "${bare_fish[@]}" \
                       -c 'set fish_complete_path; source $script; complete -C$line' \
                       2>"$tmp/stderr" | cut -f1)" "$@"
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

# Where fish, with its own configuration, finds a completion file, as the
# README tells: a stand-in command plimwhere (fish loads completions only for
# commands it finds) whose completion file, which no installed one can stand
# in for, is linked into DIR of a fresh home as the README's `ln -s` does;
# XDG_DATA_DIRS is set only where a row sets it.
where=$tmp/where
fish_at_home() {  # fish_at_home [NAME=VALUE]... -- FISH_ARGS...
  local vars=()
  while [[ $1 != -- ]]; do vars+=("$1"); shift; done
  shift
  (cd "$where/empty" && env -u XDG_DATA_DIRS -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$where" \
    PATH="$where/bin:$PATH" ${vars[@]+"${vars[@]}"} fish "$@" 2>"$tmp/stderr")
}
found_in() {  # found_in DIR [NAME=VALUE]... :: EXPECTED...
  local dir=$1 vars=()
  shift
  while [[ $1 != :: ]]; do vars+=("$1"); shift; done
  shift
  # Run in an empty directory: where fish finds no completion for a command,
  # it offers file names instead.
  rm -rf "$where" && mkdir -p "$where/$dir" "$where/file" "$where/bin" "$where/empty"
  printf '#!/bin/sh\n' >"$where/bin/plimwhere" && chmod +x "$where/bin/plimwhere"
  echo 'complete -c plimwhere -f -a found' >"$where/file/plimwhere.fish"
  ln -s "$where/file/plimwhere.fish" "$where/$dir/"
  verdict "plimwhere in $dir ${vars[*]-}" \
    "$(fish_at_home ${vars[@]+"${vars[@]}"} -- -c 'complete -C"plimwhere "' | cut -f1)" "$@"
}
# fish 3.5 and later (Debian 12's) search ~/.local/share's vendor folder,
# and without XDG_DATA_DIRS the package's folder and /etc/fish/completions
# but not /usr/local's; fish 3.1 (Debian 11's) searches /usr/local's but not
# ~/.local/share's.
if fish --version | sed 's/.* //' | awk -F. '{ exit !($1 > 3 || ($1 == 3 && $2 >= 5)) }'; then
  local_share=found
  searched=(/etc/fish/completions /usr/share/fish/vendor_completions.d)
else
  local_share=""
  searched=(/etc/fish/completions /usr/local/share/fish/vendor_completions.d
            /usr/share/fish/vendor_completions.d)
fi
found_in .config/fish/completions :: found
# shellcheck disable=SC2086 # an empty $local_share expects nothing
found_in .local/share/fish/vendor_completions.d :: $local_share
found_in usr/local/share/fish/vendor_completions.d \
  XDG_DATA_DIRS="$where/usr/local/share:/usr/share" :: found
found_in usr/local/share/fish/vendor_completions.d ::
# shellcheck disable=SC2016 # $fish_complete_path is fish's, expanded by fish
verdict "fish_complete_path without XDG_DATA_DIRS" \
  "$(fish_at_home -- -c 'printf "%s\n" $fish_complete_path' |
     grep -xE '/(usr/(local/)?share/fish/vendor_completions\.d|etc/fish/completions)')" \
  "${searched[@]}"

# The README's line for fish, in its Set-up, run once in a fresh home where
# plim is under ~/.local/bin: a fish started afterwards finds plim, whatever
# its version (fish 3.1 has no fish_add_path).
line=$(awk '/^## /{ section = $0 } section == "## Set-up" && /^- /{ item = $2 }
  section == "## Set-up" && item == "fish"' "$readme" | tr '\n' ' ' |
  grep -o '`set -U fish_user_paths[^`]*`' | tr -d '`')
PATH=${PATH#"$tmp/real/bin:"}
rm -rf "$where" && mkdir -p "$where/.local/bin" "$where/empty"
ln -s "$real_plim" "$where/.local/bin/plim"
# shellcheck disable=SC2016 # fish's own command
if [[ -z $line ]]; then
  verdict "the README's Set-up line for fish" "" "a line that sets fish_user_paths"
else
  fish_at_home -- -c "$line"
  verdict "plim found after the README's line for fish: $line" \
    "$(fish_at_home -- -c 'command -s plim')" "$where/.local/bin/plim"
fi

finish
