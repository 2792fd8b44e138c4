#!/bin/sh
# Usage: bash32_test.sh BASH_SCRIPT...
#
# The bash completion, and the shell tests, run in bash 3.2, the bash that
# macOS ships, which the machines here do not have: each script is searched,
# comments left out, for the constructs that bash 4 and later brought, each
# named in the message.
set -u
failures=0
for script in "$@"; do
  code=$(sed 's/^[[:space:]]*#.*//; s/[[:space:]]#[^'\''"]*$//' "$script")
  while IFS='|' read -r name pattern; do
    found=$(printf '%s\n' "$code" | grep -nE -- "$pattern")
    if [ -n "$found" ]; then
      echo "FAIL: $script uses $name, which bash 3.2 lacks:"
      echo "$found"
      failures=$((failures + 1))
    fi
  done <<'TABLE'
mapfile or readarray (bash 4.0)|(^|[^[:alnum:]_-])(mapfile|readarray)([^[:alnum:]_-]|$)
associative arrays (bash 4.0)|(declare|local|typeset)[[:space:]]+-[[:alnum:]]*A
case conversion ${x,,} ${x^^} (bash 4.0)|\$\{[^}]*(,|\^)\}
name references (bash 4.3)|(declare|local|typeset)[[:space:]]+-[[:alnum:]]*n
${x@Q} and other transformations (bash 4.4)|\$\{[^}]*@[QEPAaKkUuL]\}
negative array subscripts (bash 4.3)|\$\{[[:alnum:]_]+\[-[0-9]
&>> and the pipe of both outputs (bash 4.0)|&>>|\|&
;& and ;;& in case (bash 4.0)|;;?&
coproc (bash 4.0)|(^|[^[:alnum:]_])coproc([^[:alnum:]_]|$)
globstar (bash 4.0)|globstar
wait -n (bash 4.3)|wait[[:space:]]+-n
$EPOCHSECONDS and $EPOCHREALTIME (bash 5.0)|EPOCH(SECONDS|REALTIME)
TABLE
done
[ "$failures" -eq 0 ] && echo "no construct newer than bash 3.2 in: $*"
[ "$failures" -eq 0 ]
