#!/bin/sh
# Runs the libFuzzer harnesses side by side for SECONDS each and fails
# on any finding. Each works in its own corpus under BUILD_DIR (kept between
# runs); the seeds and regression cases in the repository are read only, as
# the second and third corpus directories.
# Usage: tests/fuzz/run_fuzzers.sh BUILD_DIR SECONDS
set -u
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
# The modules with a harness, one a line, as the build lists them.
modules=$(cat "$build/tests/fuzz/harnesses.txt")

for module in $modules; do
    mkdir -p "$build/corpus-$module" "$build/findings-$module"
    regressions="$here/regressions/$module"
    [ -d "$regressions" ] || regressions=""
    # -timeout catches hangs (no valid call takes a second), -rss_limit_mb
    # runaway allocations.
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/tests/fuzz/fuzz_$module" -max_total_time="$seconds" -timeout=5 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings-$module/" \
        "$build/corpus-$module" "$here/corpus/$module" $regressions \
        >"$build/fuzz-$module.log" 2>&1 &
    eval "pid_$module=$!"
done

status=0
for module in $modules; do
    eval "wait \$pid_$module"
    rc=$?
    log="$build/fuzz-$module.log"
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    coverage=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | sed 's/^.*DONE[[:space:]]*//')
    echo "fuzz $module: stat::number_of_executed_units: ${units:-?}; $coverage"
    if [ "$rc" -ne 0 ]; then
        echo "fuzz $module: FINDING (exit $rc); inputs in $build/findings-$module/" >&2
        grep -E 'finding in|ERROR:|runtime error|SUMMARY' "$log" | head -20 >&2
        status=1
    fi
done
exit $status
