#!/bin/zsh -f
# Usage: zsh_completion_test.zsh COMPLETION_DIR PLIM_BINARY
#
# Drives a real interactive zsh through a pseudo-terminal (zsh/zpty): loads
# compinit with COMPLETION_DIR first on $fpath, types partial command lines
# followed by Tab, and collects the matches that the completion functions add
# (a compadd wrapper prints each one). Rule names come from a stand-in `plim`
# first on PATH, then from the real binary.
emulate -L zsh
setopt err_return no_unset pipe_fail

zsh -n $1/_plim || { print "FAIL: zsh -n $1/_plim"; exit 1 }
compdir=${1:A}
real_plim=${2:A}
integer failures=0 passes=0

tmp=$(mktemp -d)
trap 'rm -rf $tmp; zpty -d shell 2>/dev/null || true' EXIT

sh ${0:A:h}/completion_fixture.sh $tmp $real_plim || exit 1

zmodload zsh/zpty
# Reads what the shell prints until it prints $1 (a marker, which the command
# lines that set it up spell differently), leaving the text before it in
# $reply_text. Each wait ends on the marker, not after a fixed time: the 60
# seconds are only a guard against a hung shell.
reply_text=''
read_until() {
  local chunk
  reply_text=''
  integer deadline=$(( SECONDS + 60 ))
  while (( SECONDS < deadline )); do
    if zpty -r -t shell chunk; then
      reply_text+=${chunk%%$1*}
      [[ $chunk == *$1* ]] && return 0
    else
      sleep 0.05
    fi
  done
  print -r -- "FAIL: no $1 from the shell within 60 seconds"
  return 1
}

# Tab completes, then prints <completed>. The checks type only while the line
# editor runs: text typed while a command runs meets the terminal's own line
# editing, where the Ctrl-U that clears a line erases what was typed ahead.
start_shell() {
  zpty shell env PATH=$1 HOME=$tmp zsh -f -i
  zpty -w shell "PS1='' PROMPT='' RPROMPT=''; unsetopt beep; fpath=(${(q)compdir} \$fpath)"
  zpty -w shell "autoload -Uz compinit && compinit -u -D"
  zpty -w shell "zstyle ':completion:*' menu no; zstyle ':completion:*' list-prompt ''; LISTMAX=0"
  zpty -w shell 'compadd() { local -a hits; builtin compadd -O hits "$@"; (( $#hits )) && print -rl -- "<hit>"${^hits}"</hit>"; builtin compadd "$@" }'
  zpty -w shell 'complete-and-mark() { zle expand-or-complete; print -rn -- "<comp""leted>" }'
  zpty -w shell "zle -N complete-and-mark; bindkey '^I' complete-and-mark; PS1='<pro''mpt>'"
  read_until '<prompt>'
}

# check LINE :: EXPECTED...   (LINE typed, then Tab; the matches form a set)
check() {
  local typed=$1; shift 2
  zpty -w -n shell "$typed"$'\t'
  read_until '<completed>' || { failures+=1; return 0 }
  zpty -w -n shell $'\C-e\C-u'
  local -a got want
  got=( ${(u)${(M)${(f)${reply_text//<hit>/$'\n'<hit>}}:#<hit>*</hit>*}} )
  got=( ${${got#<hit>}%%</hit>*} )
  got=( ${(ou)got} )
  want=( ${(ou)@} )
  if [[ $reply_text == *(Empty profile|unexpected:)* ]]; then
    print -r -- "FAIL: [$typed|] let plim's standard error through"
    failures+=1
  elif [[ ${(j:|:)got} == ${(j:|:)want} ]]; then
    passes+=1
  else
    print -r -- "FAIL: [$typed|] gave (${(j:, :)got}), expected (${(j:, :)want})"
    failures+=1
  fi
  return 0
}

cd $tmp/fake/work
start_shell $tmp/fake/bin:$PATH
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
start_shell $tmp/real/bin:$PATH
check 'plim del ' :: 'git config' vimrc
check 'plim show --profile work ' :: vim-work
zpty -d shell

print "$passes passed, $failures failed"
(( failures == 0 ))
