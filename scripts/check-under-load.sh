#!/bin/sh
# Runs the whole test suite several times in a row on two processor cores
# that another process keeps busy, the way a small shared CI machine runs it,
# and reports each run's result. A test that waits a fixed time instead of on
# a condition, or whose limit does not grow with the machine, fails here.
#
#   scripts/check-under-load.sh [BUILD_DIR] [-- extra ctest arguments]
#
# RUNS (3), CORES (0,1), JOBS (2: ctest's parallel tests) and HOGS (one busy
# process per core) change the set-up. Each run's full output is kept in
# BUILD_DIR/under-load/run-N.log. The exit status is 0 only when every run
# passed.
set -u

build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    build=$1
    shift
fi
[ "${1:-}" = "--" ] && shift

runs=${RUNS:-3}
cores=${CORES:-0,1}
jobs=${JOBS:-2}
hogs=${HOGS:-$(echo "$cores" | tr ',' '\n' | wc -l)}

command -v taskset >/dev/null 2>&1 || { echo "check-under-load: needs taskset (util-linux)" >&2; exit 2; }
[ -f "$build/CTestTestfile.cmake" ] || { echo "check-under-load: $build is not a configured build folder" >&2; exit 2; }

logs=$build/under-load
mkdir -p "$logs"

# The busy processes end with this script, however it ends; each by its own
# process id, so nothing else of the same name is touched.
hog_pids=
stop_hogs() {
    for pid in $hog_pids; do
        kill "$pid" 2>/dev/null
    done
    for pid in $hog_pids; do
        wait "$pid" 2>/dev/null
    done
    hog_pids=
}
trap stop_hogs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

i=0
while [ "$i" -lt "$hogs" ]; do
    taskset -c "$cores" yes >/dev/null &
    hog_pids="$hog_pids $!"
    i=$((i + 1))
done
echo "check-under-load: $runs runs of ctest -j $jobs on cores $cores, kept busy by $hogs processes ($hog_pids )"

failed_runs=0
run=1
while [ "$run" -le "$runs" ]; do
    log=$logs/run-$run.log
    started=$(date +%s)
    taskset -c "$cores" ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" >"$log" 2>&1
    status=$?
    seconds=$(($(date +%s) - started))
    summary=$(grep -E 'tests passed|tests failed' "$log" | tail -n 1)
    echo "run $run: status $status after ${seconds} s: ${summary:-no summary (see $log)}"
    if [ "$status" -ne 0 ]; then
        failed_runs=$((failed_runs + 1))
        # ctest's list of what failed, and the lines of the failed checks.
        sed -n '/^The following tests FAILED:/,$p' "$log" | sed -n '2,$p' | sed 's/^/    /'
        grep -E '^\[  FAILED  \]|Failure$|: error:|Expected|Which is|Value of' "$log" | grep -v ' tests, listed below' \
            | sort | uniq -c | sort -rn | head -n 40 | sed 's/^/    /'
    fi
    run=$((run + 1))
done

echo "check-under-load: $((runs - failed_runs)) of $runs runs passed; logs in $logs"
[ "$failed_runs" -eq 0 ]
