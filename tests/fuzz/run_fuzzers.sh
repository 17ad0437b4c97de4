#!/bin/sh
# Runs the libFuzzer harnesses side by side for SECONDS each and fails on
# any finding: the entry points and the differential checks of the
# fast paths. Each works in its own corpus under BUILD_DIR (kept between
# runs); the seeds and regression inputs in the repository are read only, as
# the second and third corpus directories.
# Usage: tests/fuzz/run_fuzzers.sh BUILD_DIR SECONDS [HARNESS...]
set -u
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
# The harnesses asked for, or all that the build lists, one a line.
harnesses=${*:-$(cat "$build/tests/fuzz/harnesses.txt")}

for harness in $harnesses; do
    mkdir -p "$build/corpus-$harness" "$build/findings-$harness"
    regressions="$here/regressions/$harness"
    [ -d "$regressions" ] || regressions=""
    # -timeout catches hangs (no valid call takes a second), -rss_limit_mb
    # runaway allocations.
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/tests/fuzz/fuzz_$harness" -max_total_time="$seconds" -timeout=5 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings-$harness/" \
        "$build/corpus-$harness" "$here/corpus/$harness" $regressions \
        >"$build/fuzz-$harness.log" 2>&1 &
    eval "pid_$harness=$!"
done

status=0
for harness in $harnesses; do
    eval "wait \$pid_$harness"
    rc=$?
    log="$build/fuzz-$harness.log"
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    coverage=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | sed 's/^.*DONE[[:space:]]*//')
    echo "fuzz $harness: stat::number_of_executed_units: ${units:-?}; $coverage"
    if [ "$rc" -ne 0 ]; then
        echo "fuzz $harness: FINDING (exit $rc); inputs in $build/findings-$harness/;" \
            "once fixed, keep each in tests/fuzz/regressions/$harness/ named for what it shows" >&2
        grep -E 'finding in|ERROR:|runtime error|SUMMARY' "$log" | head -20 >&2
        status=1
    fi
done
exit $status
