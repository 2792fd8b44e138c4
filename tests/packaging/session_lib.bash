# Replays the shell sessions that the README and the user's guide show:
# "$ COMMAND" lines, each followed by the lines it prints. Sourced by
# readme_test.sh, first_run_test.sh and team_test.sh, which set $tmp to a
# scratch directory and $HOME to the home directory that stands in for the
# one the pages show, /home/al unless $shown_home names another.
passes=0
failures=0
session_status=0

# The README's sections whose sessions one account follows in order; the
# section "A second machine" runs on another.
first_machine_sections='An example|First run'

# No git identity from the environment or the machine's git settings, and
# none guessed from the host name (which works on some hosts, not on
# others): the README's own `git config` lines must give one.
forget_git_identity() {
  unset GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL EMAIL \
    GIT_CONFIG_GLOBAL GIT_CONFIG_SYSTEM
  export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=user.useConfigOnly \
    GIT_CONFIG_VALUE_0=true
}

# The indented blocks of the page $1 in the sections whose heading matches
# the extended regular expression $2 (all of them, or only the $3rd), with the
# indentation removed.
session_text() {
  awk -v sections="^## ($2)\$" -v wanted="${3:-0}" '
    /^## / { on = ($0 ~ sections) }
    on && /^    / {
      if (!inside) { block++; inside = 1 }
      if (wanted == 0 || block == wanted) print substr($0, 5)
      next
    }
    { inside = 0 }' "$1"
}

# Runs the command $1 in this shell, so that a `cd` holds for the next one and
# `$?` is the status of the one before, and compares what it prints (standard
# output and standard error together, the home directory shown as $shown_home)
# with the lines in $2.
run_command() {
  local got
  (exit "$session_status")
  eval "$1" >"$tmp/session.out" 2>&1 </dev/null
  session_status=$?
  got=$(<"$tmp/session.out")
  got=${got//"$HOME"/${shown_home:-/home/al}}
  if [[ $got == "$2" ]]; then
    ((passes++))
  else
    echo "FAIL: \$ $1"
    echo "--- shown"; echo "$2"; echo "--- got"; echo "$got"
    ((failures++))
  fi
}

# Runs every command of the session text $1 in turn.
replay() {
  local command='' expected='' started='' line
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      [[ -n $started ]] && run_command "$command" "$expected"
      command=${line#'$ '} expected='' started=1
    else
      expected+=${expected:+$'\n'}$line
    fi
  done <<<"$1"
  [[ -n $started ]] && run_command "$command" "$expected"
}
