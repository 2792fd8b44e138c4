#!/bin/zsh -f
# Usage: zsh_completion_test.zsh COMPLETION_DIR PLIM_BINARY README
#
# Drives a real interactive zsh through a pseudo-terminal (zsh_session.zsh):
# loads compinit with COMPLETION_DIR first on $fpath, types partial command
# lines followed by Tab, and collects the matches that the completion
# functions add. Rule names come from a stand-in `plim` first on PATH, then
# from the real binary. Last, a zsh whose ~/.zshrc holds exactly the lines
# of the README's Set-up, plim and its completion installed under ~/.local,
# and no startup file of the system's (Debian's does not run compinit), finds
# plim and completes it.
emulate -L zsh
setopt err_return no_unset pipe_fail

zsh -f -n $1/_plim || { print "FAIL: zsh -n $1/_plim"; exit 1 }
compdir=${1:A}
real_plim=${2:A}
readme=${3:A}
integer failures=0 passes=0

tmp=$(mktemp -d)
trap 'rm -rf $tmp; zpty -d shell 2>/dev/null || true' EXIT
# A home of the test's own for every shell it starts (fish writes its
# settings there).
mkdir $tmp/home
export HOME=$tmp/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME

sh ${0:A:h}/completion_fixture.sh $tmp $real_plim || exit 1
source ${0:A:h}/zsh_session.zsh

# A shell whose fpath starts with COMPLETION_DIR, on PATH $1.
start_fixture_shell() {
  start_shell -f $tmp $1 "fpath=(${(q)compdir} \$fpath)" "autoload -Uz compinit && compinit -u -D"
}

# check LINE :: EXPECTED...   (LINE typed, then Tab; the matches form a set)
check() {
  local typed=$1; shift 2
  complete_line $typed || { failures+=1; return 0 }
  local -a want
  want=( ${(ou)@} )
  if [[ $reply_text == *(Empty profile|unexpected:)* ]]; then
    print -r -- "FAIL: [$typed|] let plim's standard error through"
    failures+=1
  elif [[ ${(j:|:)completed} == ${(j:|:)want} ]]; then
    passes+=1
  else
    print -r -- "FAIL: [$typed|] gave (${(j:, :)completed}), expected (${(j:, :)want})"
    failures+=1
  fi
  return 0
}

cd $tmp/fake/work
start_fixture_shell $tmp/fake/bin:$PATH
check 'plim ' :: add del show list apply help
check 'plim --' :: --help
check 'plim a' :: add apply
check 'plim add -' :: -m --mode -p --profile -o --overwrite --help
check 'plim list -' :: -p --profile --help
check 'plim add r s d -m ' :: copy link
check 'plim list -p ' :: default work nested/laptop nested/deeper/old
check 'plim del ' :: bashrc 'git config' vimrc
check 'plim show -p work ' :: vim-work "it's"
check "plim show -p 'work' v" :: vim-work
check 'plim del -p missing ' ::
check 'plim add -m copy r do' :: dots
zpty -d shell

cd $tmp/real/work
start_fixture_shell $tmp/real/bin:$PATH
check 'plim del ' :: 'git config' vimrc
check 'plim show --profile work ' :: vim-work
zpty -d shell

# The README's lines for zsh: the indented block of its zsh item in Set-up.
zshrc=$(awk '/^## /{ section = $0 } section == "## Set-up" && /^- /{ item = $2 }
  section == "## Set-up" && item == "zsh" && /^      [^ ]/{ print substr($0, 7) }' $readme)
if [[ -z $zshrc ]]; then
  print -r -- "FAIL: the README's Set-up gives zsh no lines for ~/.zshrc"
  failures+=1
else
  # compinit, run as the README has it, asks before it uses a folder of
  # fpath that others may write: the folders are made as under the usual umask.
  home=$tmp/readme-home
  umask 022
  mkdir -p $home/.local/bin $home/.local/share/zsh/site-functions
  ln -s $real_plim $home/.local/bin/plim
  cp $compdir/_plim $home/.local/share/zsh/site-functions/
  print -r -- $zshrc >$home/.zshrc
  # No completion installed on the machine stands in for the one under
  # ~/.local: the folders that `make install` and the package fill leave the
  # fpath that zsh was built with, before ~/.zshrc runs.
  print -r -- 'fpath=(${fpath:#*/zsh/(site-functions|vendor-completions)})' >$home/.zshenv
  start_shell -d $home /usr/bin:/bin
  check 'plim ' :: add del show list apply help
  check 'plim del ' :: 'git config' vimrc
  zpty -d shell
fi

print "$passes passed, $failures failed"
(( failures == 0 ))
