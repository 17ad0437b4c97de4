#!/bin/sh
# foreign_inputs.m for each module and engine operation, each in a fresh
# octave-cli: an abort of the host fails the test and names the case it
# was running (the last CASE line).
#   foreign_inputs.sh DIST_OCTAVE_DIR
here=$(cd "$(dirname "$0")" && pwd)
status=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for target in tamsellConn brevane5 brevane mexdist_engine:distortion mexdist_engine:neighbours \
    mexdist_engine:knn mexdist_engine:rhotables mexdist_engine:rhopath; do
    HOME=$(mktemp -d) octave-cli --no-gui --no-window-system --no-init-file --no-history --quiet \
        --eval "addpath('$here'); exit(foreign_inputs('$1', '$target'))" >"$log" 2>&1
    rc=$?
    grep -v '^CASE ' "$log"
    if [ "$rc" -ne 0 ]; then
        status=1
        if ! grep -q "^foreign inputs $target: " "$log"; then
            echo "FAIL $target: octave-cli ended with status $rc during:"
            grep '^CASE ' "$log" | tail -1
            tail -3 "$log" | grep -v '^CASE '
        fi
    fi
done
exit $status
