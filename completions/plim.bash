# bash completion for plim                                 -*- shell-script -*-
#
# Installed as share/bash-completion/completions/plim, where bash-completion
# loads it on first use; it can also be sourced directly. It needs nothing
# from bash-completion itself, and nothing newer than bash 3.2, macOS's
# bash: no mapfile, associative arrays or case conversions.

# Prints the profile names found in .plim under the working directory: each
# .plim/NAME.toml gives NAME, subdirectories included (.plim/a/b.toml gives
# a/b).
_plim_profiles() {
  [[ -d .plim ]] || return 0
  local file
  while IFS= read -r -d '' file; do
    file=${file#.plim/}
    printf '%s\n' "${file%.toml}"
  done < <(find .plim -mindepth 1 -maxdepth 4 -name '*.toml' \( -type f -o -type l \) \
             -print0 2>/dev/null | LC_ALL=C sort -z)
}

# Removes the shell quoting of one typed word well enough to pass it on as an
# argument: surrounding quotes, or backslash escapes. The word is never
# evaluated.
_plim_dequote() {
  local word=$1
  case $word in
    \'*\') word=${word:1:${#word}-2} ;;
    \"*\") word=${word:1:${#word}-2} ;;
    \'*) word=${word:1} ;;
    \"*) word=${word:1} ;;
    *) word=${word//\\/} ;;
  esac
  printf '%s' "$word"
}

# Adds to COMPREPLY every line of standard input that begins with $1, quoted
# for the command line when it holds characters the shell treats specially.
_plim_reply_lines() {
  local prefix line
  prefix=$(_plim_dequote "$1")
  while IFS= read -r line; do
    [[ -n $line && $line == "$prefix"* ]] || continue
    if [[ $line == *[!A-Za-z0-9_./:@%+=,-]* ]]; then
      COMPREPLY+=("$(printf '%q' "$line")")
    else
      COMPREPLY+=("$line")
    fi
  done
}

# Adds to COMPREPLY each line that `compgen ARGUMENT...` prints.
_plim_reply_compgen() {
  local line
  while IFS= read -r line; do
    COMPREPLY+=("$line")
  done < <(compgen "$@")
}

_plim() {
  local plim=${1:-plim}
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()

  # Walk the words before the cursor the way plim parses them: the command
  # name, the --profile value, how many positionals were given, whether "--"
  # ended the options, and whether the word under the cursor is an option's
  # value.
  local command='' profile=default ended='' positionals=0 expect='' helped='' word i
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $expect ]]; then
      [[ $expect == profile ]] && profile=$(_plim_dequote "$word")
      expect=''
      continue
    fi
    if [[ -z $command ]]; then
      case $word in
        add | del | show | list | apply) command=$word ;;
        help) helped=1 ;;
      esac
      continue
    fi
    if [[ -z $ended ]]; then
      case $word in
        --) ended=1; continue ;;
        help | --help) continue ;;
        -p | --profile) expect=profile; continue ;;
        -m | --mode) expect=mode; continue ;;
        -?*) continue ;;
      esac
    fi
    positionals=$((positionals + 1))
  done

  case $expect in
    profile)
      _plim_reply_lines "$cur" < <(_plim_profiles)
      return 0
      ;;
    mode)
      _plim_reply_compgen -W 'copy link' -- "$cur"
      return 0
      ;;
  esac

  # After `help`, only the command to describe.
  if [[ -z $command && -n $helped ]]; then
    _plim_reply_compgen -W 'add del show list apply' -- "$cur"
    return 0
  fi
  if [[ -z $command ]]; then
    _plim_reply_compgen -W 'add del show list apply help --help' -- "$cur"
    return 0
  fi

  local options='-p --profile --help' max_positionals=0
  case $command in
    add) options='-m --mode -p --profile -o --overwrite --help' max_positionals=3 ;;
    del | show) max_positionals=1 ;;
  esac

  if [[ -z $ended && $cur == -* ]] || ((positionals >= max_positionals)); then
    [[ -n $ended ]] && return 0
    _plim_reply_compgen -W "$options" -- "$cur"
    return 0
  fi

  case $command in
    del | show)
      _plim_reply_lines "$cur" < <("$plim" list -p "$profile" 2>/dev/null)
      ;;
    add)
      # The rule name is new: nothing to offer. Source and target are paths.
      if ((positionals >= 1)); then
        compopt -o filenames 2>/dev/null
        _plim_reply_compgen -f -- "$cur"
      fi
      ;;
  esac
  return 0
}

complete -F _plim plim
