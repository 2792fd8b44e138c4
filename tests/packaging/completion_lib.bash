# Shared by the bash-driven completion tests: a temporary directory laid out
# by completion_fixture.sh, and the verdict on one table row.

failures=0
passes=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Every shell and tool that the test starts gets a home of its own: fish
# writes its settings there, and none may come from the user's.
mkdir "$tmp/home"
export HOME=$tmp/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME

# Builds the fixture for the real binary $1 in $tmp; ends the test on failure.
make_fixture() {
  sh "$(dirname "${BASH_SOURCE[0]}")/completion_fixture.sh" "$tmp" "$1" || exit 1
}

# verdict LABEL GOT EXPECTED...
# GOT holds the candidates one a line; they must be the EXPECTED ones, in any
# order, and nothing may have reached standard error ($tmp/stderr).
verdict() {
  local label=$1 got want candidate
  got=$(printf '%s' "$2" | LC_ALL=C sort)
  shift 2
  want=$( (($#)) && printf '%s\n' "$@" | LC_ALL=C sort)
  if [[ $got != "$want" ]]; then
    echo "FAIL: [$label|] gave:"
    while IFS= read -r candidate; do echo "  <$candidate>"; done <<<"$got"
    echo "  expected:"
    printf '  <%s>\n' "$@"
    ((failures++))
  elif [[ -s $tmp/stderr ]]; then
    echo "FAIL: [$label|] wrote on stderr: $(cat "$tmp/stderr")"
    ((failures++))
  else
    ((passes++))
  fi
  return 0
}

# Prints the tally in the form ctest's log readers know and sets the status.
finish() {
  echo "$passes passed, $failures failed"
  ((failures == 0))
}
