#!/bin/sh
# Usage: scripts/skipped.sh BUILD_DIR   (after ctest ran there)
# Names each test, or part of a test, that the last ctest run skipped, with
# the reason it gave: GoogleTest's GTEST_SKIP() message, and each "SKIP: "
# line of a shell test. ctest itself shows neither for a test that did not
# fail. Prints nothing where nothing was skipped.
set -eu
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test); next }
  /: Skipped$/ { reason = 1; next }
  reason && /^\[  SKIPPED \]/ { reason = 0; next }
  reason { said[++n] = test ": " $0; next }
  /^SKIP: / { said[++n] = test ": " substr($0, 7) }
  END {
    if (n) print "Skipped, and why:"
    for (i = 1; i <= n; i++) print "  " said[i]
  }' "$log"
