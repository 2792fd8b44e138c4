#!/bin/sh
# Usage: release_date_test.sh CMAKE RELEASE_DATE_MODULE
#
# The release date's seconds since the epoch, as CMake counts them, against
# a table of dates whose numbers GNU date gave: leap days, the turn of a
# century that is no leap year, the first and last day of a year. A text that
# is no date stops the count with a message.
set -u
cmake=$1
module=$2
passes=0
failures=0
for entry in 1970-01-01=0 1999-12-31=946598400 2000-02-29=951782400 2000-03-01=951868800 \
  2024-12-31=1735603200 2026-08-09=1786233600 2026-12-16=1797379200 2100-03-01=4107542400; do
  date=${entry%=*}
  got=$("$cmake" -DDATE="$date" -P "$module" 2>&1)
  if [ "$got" = "${entry#*=}" ]; then
    passes=$((passes + 1))
  else
    echo "FAIL: $date gives \"$got\", not ${entry#*=}"
    failures=$((failures + 1))
  fi
done
for date in 2026-13-01 2026-12 26-12-16; do
  if "$cmake" -DDATE="$date" -P "$module" >/dev/null 2>&1; then
    echo "FAIL: \"$date\" was taken for a date"
    failures=$((failures + 1))
  else
    passes=$((passes + 1))
  fi
done
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
