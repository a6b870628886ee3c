#!/usr/bin/env bash
# Runs a fuzzer for a bounded time, starting from the kept seeds (for the
# settings fuzzer: its corpus and the public JSON parser suite). Any crash or
# failed check fails.
set -euo pipefail
fuzzer=$1
seconds=${2:-60}
# libFuzzer reads a time of 0 as no limit at all.
[ "$seconds" -ge 1 ] || seconds=1
shift $(( $# < 2 ? $# : 2 ))
top=$(cd "$(dirname "$0")/.." && pwd)
# Seed directories after the time; the settings seeds when none are given.
if [ $# -gt 0 ]; then
  seeds=("$@")
else
  seeds=("$top/tests/fuzz/corpus" "$top/tests/data/json-test-suite/test_parsing")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
"$fuzzer" -runs=0 -max_len=65536 "$work/corpus" "${seeds[@]}" >/dev/null 2>&1 || true
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "${seeds[@]}" 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "fuzzer failed (status $status); artifacts:"
  ls -la "$work"
  for f in "$work"/crash-* "$work"/timeout-* "$work"/oom-*; do [ -e "$f" ] && { echo "== $f"; head -c 600 "$f" | od -c | head -n 20; }; done
  exit "$status"
fi
echo "fuzz: no crash and no failed check in ${seconds}s"
