#!/bin/sh
# Runs a check that must refuse what it is given: passes when COMMAND fails
# and its output names every PATTERN (grep -E).
# Usage: expect_refusal.sh PATTERN... -- COMMAND...
set -u
patterns=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    patterns="$patterns
$1"
    shift
done
shift
if output=$("$@" 2>&1); then
    printf '%s\n' "$output" "expected a refusal"
    exit 1
fi
printf '%s\n' "$output"
status=0
for pattern in $(printf '%s' "$patterns" | tr ' ' '\001'); do
    pattern=$(printf '%s' "$pattern" | tr '\001' ' ')
    printf '%s\n' "$output" | grep -Eq -- "$pattern" || { echo "not named: $pattern"; status=1; }
done
exit $status
