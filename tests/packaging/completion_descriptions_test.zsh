#!/bin/zsh -f
# Usage: completion_descriptions_test.zsh COMPLETION_DIR PLIM_BINARY
#
# The zsh and fish completions describe each command and each option in the
# words of plim's help texts. From `plim --help` and `plim COMMAND --help`,
# each entry of Commands and Options gives "WORD -- DESCRIPTION" (for
# "-m, --mode  apply method [copy, link]" both -m and --mode are "apply
# method": the values in brackets are completed as values); the command help
# does what --help does and is described so. The candidates that zsh (driven
# through zsh_session.zsh) and fish (complete -C) offer after "plim ",
# "plim --" and "plim COMMAND -" must be exactly these, with these
# descriptions.
emulate -L zsh
setopt err_return no_unset pipe_fail extended_glob

compdir=${1:A}
plim=${2:A}
integer failures=0 passes=0

tmp=$(mktemp -d)
trap 'rm -rf $tmp; zpty -d shell 2>/dev/null || true' EXIT
# A home of the test's own for every shell it starts (fish writes its
# settings there).
mkdir $tmp/home
export HOME=$tmp/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
source ${0:A:h}/zsh_session.zsh

# The entries of the Commands and Options sections of the help text $1, one
# "WORD -- DESCRIPTION" a line.
help_entries() {
  local line section="" names description word
  for line in ${(f)1}; do
    if [[ $line == [A-Z]*: ]]; then
      section=$line
    elif [[ $section == (Commands|Options): && $line == (#b)'  '([^ ]##(, [^ ]##)#)'  '##(*) ]]; then
      names=$match[1] description=${match[3]% \[*\]}
      for word in ${(s:, :)names}; do print -r -- "$word -- $description"; done
    fi
  done
}

# The expected entries after each line typed, from the help texts.
typeset -A expected
top=( ${(f)"$(help_entries "$($plim --help)")"} )
top_commands=( ${(M)top:#[a-z]*} )
top_options=( ${(M)top:#-*} )
command_names=( ${top_commands%% *} )
expected+=( 'plim --' "${(F)top_options}" )
expected+=( 'plim ' "${(F)top_commands}"$'\n'"help -- ${${(M)top_options:#--help *}#--help -- }" )
for command in $command_names; do
  expected+=( "plim $command -" "$(help_entries "$($plim $command --help)")" )
done
if (( $#command_names < 5 )) || [[ -z ${expected[plim --]-} ]]; then
  print -r -- "FAIL: no commands or options found in plim --help:"; $plim --help
  exit 1
fi

# verdict SHELL LINE GOT: GOT, lines "WORD -- DESCRIPTION", must be the
# expected entries of LINE, in any order.
verdict() {
  local -a got want
  got=( ${(ou)${(f)3}} )
  want=( ${(ou)${(f)expected[$2]}} )
  if [[ ${(pj:\n:)got} == ${(pj:\n:)want} ]]; then
    passes+=1
  else
    print -r -- "FAIL: $1 describes [$2|] as"
    print -rl -- "  "$^got
    print -r -- "  where the help texts give"
    print -rl -- "  "$^want
    failures+=1
  fi
}

# fish without the user's or the system's configuration: --no-config, which
# fish before 3.3 (Debian 11's 3.1) lacks; there it reads an empty
# configuration folder of its own instead.
if fish --no-config -c true 2>/dev/null; then
  bare_fish=(fish --no-config)
else
  mkdir $tmp/no-config
  bare_fish=(env XDG_CONFIG_HOME=$tmp/no-config fish)
fi
start_shell -f $tmp $PATH "fpath=(${(q)compdir} \$fpath)" "autoload -Uz compinit && compinit -u -D"
for line in ${(k)expected}; do
  complete_line $line || { failures+=1; continue }
  verdict zsh $line "${(pj:\n:)described}"
  # The script and the line go in through the environment: fish before 3.2
  # gives -c no $argv.
  verdict fish $line "$(script=$compdir/plim.fish line=$line $bare_fish \
    -c 'source $script; complete -C$line' | sed 's/\t/ -- /')"
done
zpty -d shell

print "$passes passed, $failures failed"
(( failures == 0 ))
