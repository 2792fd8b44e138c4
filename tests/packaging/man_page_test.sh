#!/bin/sh
# Usage: man_page_test.sh MAN_PAGE
# The manual page must render without a single warning from either formatter.
set -u
page=$1
status=0
for check in "groff -man -ww -z" "mandoc -Tlint"; do
  # shellcheck disable=SC2086 # the check is a command with its options
  out=$($check "$page" 2>&1)
  rc=$?
  if [ -n "$out" ] || [ $rc -ne 0 ]; then
    echo "FAIL: $check $page (status $rc):"
    echo "$out"
    status=1
  fi
done
[ $status -eq 0 ] && echo "man page renders clean"
exit $status
