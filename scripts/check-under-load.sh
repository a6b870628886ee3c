#!/bin/sh
# Runs the whole test suite several times in a row on two processor cores
# that another process keeps busy, the way a small shared CI machine runs it,
# and reports each run's result. A test that waits a fixed time instead of on
# a condition, or whose limit does not grow with the machine, fails here.
#
#   scripts/check-under-load.sh [BUILD_DIR] [-- extra ctest arguments]
#
# RUNS (3), CORES (0,1), JOBS (2: ctest's parallel tests) and HOGS (one busy
# process per core) change the set-up. ROUTING_LOAD=1 (root only) adds, in a
# network namespace of the script's own, a program without a window that
# joins and leaves a /16 over and over: the kernel's routing lock, which every
# join and leave of every namespace takes, is then busy as on a machine where
# other large lists come and go. Each run's full output is kept in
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
routing_ns=
routing_dir=
stop_hogs() {
    for pid in $hog_pids; do
        kill "$pid" 2>/dev/null
    done
    for pid in $hog_pids; do
        wait "$pid" 2>/dev/null
    done
    hog_pids=
    [ -n "$routing_ns" ] && ip netns del "$routing_ns" 2>/dev/null
    [ -n "$routing_dir" ] && rm -rf "$routing_dir"
    routing_ns=
    routing_dir=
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

# Joins a /16 on a veth link of its own namespace, stops, and again.
routing_load() {
    headless=$build/headless/velmora-headless
    joiner=
    # The joiner ends with the loop; its leave of the /16 takes a while. It
    # runs on the same cores as the suite, as the other load does.
    trap 'kill $joiner 2>/dev/null; wait $joiner 2>/dev/null; exit 0' TERM
    while :; do
        rm -f "$routing_dir/err"
        ip netns exec "$routing_ns" taskset -c "$cores" "$headless" --settings "$routing_dir/load.json" 2>"$routing_dir/err" &
        joiner=$!
        while kill -0 "$joiner" 2>/dev/null && ! grep -q 'Joined ' "$routing_dir/err" 2>/dev/null; do
            sleep 0.2
        done
        kill "$joiner" 2>/dev/null
        wait "$joiner" 2>/dev/null
    done
}
if [ "${ROUTING_LOAD:-0}" = 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "check-under-load: ROUTING_LOAD needs root for a network namespace; left out" >&2
    elif [ ! -x "$build/headless/velmora-headless" ]; then
        echo "check-under-load: no $build/headless/velmora-headless for ROUTING_LOAD; left out" >&2
    else
        routing_ns=velmora-load-$$
        routing_dir=$(mktemp -d)
        printf '{ "multicast" : { "bindAddress" : "198.51.100.1", "groups" : [ "239.77.0.0/16" ] } }\n' \
            >"$routing_dir/load.json"
        if ip netns add "$routing_ns" \
            && ip -n "$routing_ns" link add vl-a type veth peer name vl-b \
            && ip -n "$routing_ns" addr add 198.51.100.1/24 dev vl-a \
            && ip -n "$routing_ns" link set vl-a up && ip -n "$routing_ns" link set vl-b up \
            && ip -n "$routing_ns" route add 224.0.0.0/4 dev vl-a; then
            routing_load >/dev/null 2>&1 &
            hog_pids="$hog_pids $!"
            echo "check-under-load: a /16 is joined and left over and over in $routing_ns (process $!)"
        else
            echo "check-under-load: could not make $routing_ns for ROUTING_LOAD; left out" >&2
        fi
    fi
fi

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
