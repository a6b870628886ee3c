#!/usr/bin/env bash
# Prints the figures of every benchmark in a build tree.
set -euo pipefail
build=${1:-build}
for bench in log_bench log_window_bench startup_bench join_bench exit_bench kernel_table_bench memberships_window_bench headless_memory_bench idle_wake_bench observe_bench stream_bench; do
  echo "== $bench"
  QT_QPA_PLATFORM=offscreen "$build/bench/$bench" 2> >(grep -v -E 'does not support|XDG_RUNTIME_DIR' >&2)
done
