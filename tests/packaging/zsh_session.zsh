# Drives a real interactive zsh through a pseudo-terminal (zsh/zpty) for the
# zsh-driven completion tests: types a partial command line followed by Tab
# and collects the matches that the completion functions add, and how the
# listing describes each (a compadd wrapper prints both). Sourced by
# zsh_completion_test.zsh and completion_descriptions_test.zsh.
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

# start_shell OPTION HOME PATH [LINE...]
# Starts `zsh OPTION -i` (-f: no startup file at all; -d: the user's own,
# from HOME, but none of the system's) as the shell `shell`, runs the LINEs,
# then sets it up for complete_line: Tab completes, then prints <completed>;
# every candidate is listed with its own description. The checks type only
# while the line editor runs: text typed while a command runs meets the
# terminal's own line editing, where the Ctrl-U that clears a line erases what
# was typed ahead.
start_shell() {
  local line
  zpty shell env PATH=$3 HOME=$2 zsh $1 -i
  zpty -w shell "PS1='' PROMPT='' RPROMPT=''; unsetopt beep"
  for line in ${@[4,-1]}; do zpty -w shell $line; done
  zpty -w shell "zstyle ':completion:*' menu no; zstyle ':completion:*' list-prompt ''; LISTMAX=0"
  zpty -w shell "zstyle ':completion:*' list-grouped no"
  zpty -w shell 'compadd() { local -a hits; builtin compadd -O hits "$@"; (( $#hits )) && print -rl -- "<hit>"${^hits}"</hit>"; local -i i; for (( i = 1; i < $#; i++ )); do [[ $argv[i] == -d ]] && print -rl -- "<desc>"${^${(P)argv[i+1]}}"</desc>"; done; builtin compadd "$@" }'
  zpty -w shell 'complete-and-mark() { zle expand-or-complete; print -rn -- "<comp""leted>" }'
  zpty -w shell "zle -N complete-and-mark; bindkey '^I' complete-and-mark; PS1='<pro''mpt>'"
  read_until '<prompt>'
}

# complete_line LINE: types LINE and Tab, and leaves in $completed the
# matches, sorted and each once, and in $described "MATCH -- DESCRIPTION"
# for each match that the listing describes; clears the line again.
typeset -a completed described
complete_line() {
  setopt local_options extended_glob
  local -a lines descriptions
  completed=() described=()
  zpty -w -n shell "$1"$'\t'
  read_until '<completed>' || return 1
  zpty -w -n shell $'\C-e\C-u'
  lines=( ${(f)${${reply_text//<hit>/$'\n'<hit>}//<desc>/$'\n'<desc>}} )
  completed=( ${(ou)${${(M)lines:#<hit>*</hit>*}#<hit>}%%</hit>*} )
  descriptions=( ${${(M)lines:#<desc>*</desc>*}#<desc>} )
  local entry word
  for entry in ${descriptions%%</desc>*}; do
    [[ $entry == (#b)([^ ]##)' '##--' '(*[^ ])' '# ]] || continue
    word=$match[1]
    (( ${completed[(Ie)$word]} )) && described+=( "$word -- $match[2]" )
  done
  described=( ${(ou)described} )
}
