#!/usr/bin/env bash
# Replays every seed corpus of tests/fuzz against its target, then fuzzes each target for a
# bounded time, two at a time. Usage: run.sh <fuzz build folder> [seconds per target] [parallel]
# A target passes when its replay and its fuzzing both end without a finding; a finding is kept
# in <build>/fuzz-run/<target>/ (crash-*, leak-*, timeout-*, oom-*) to be added to the corpus
# once fixed. The closing line is "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <fuzz build folder> [seconds] [parallel]}" && pwd)
seconds=${2:-10}
parallel=${3:-2}
# A fixed seed by default, so that a run's finding can be replayed as it happened; set
# NALVO_FUZZ_SEED=0 for a fresh one each run.
seed=${NALVO_FUZZ_SEED:-1}
run_dir=$build/fuzz-run
rm -rf "$run_dir"
mkdir -p "$run_dir"
mapfile -t targets < "$build/fuzz_targets.txt"

fuzz_one() {
  local target=$1 binary=$build/fuzz_$1 out=$run_dir/$1
  mkdir -p "$out/corpus"
  cp "$here/$target"/* "$out/corpus/"
  local flags=(-rss_limit_mb=1024 -timeout=10 -seed="$seed" -artifact_prefix="$out/")
  local result=passed executions=0
  if ! "$binary" "${flags[@]}" -runs=0 "$here/$target" >"$out/replay.log" 2>&1; then
    result="failed (replay, see $out/replay.log)"
  elif ! "$binary" "${flags[@]}" -max_total_time="$seconds" "$out/corpus" >"$out/fuzz.log" 2>&1; then
    result="failed (fuzzing, see $out/fuzz.log)"
  fi
  executions=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$out/fuzz.log" 2>/dev/null | tail -1)
  [ -n "$executions" ] || executions=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$out/fuzz.log" 2>/dev/null | tail -1)
  printf '%-20s %10s executions  %s\n' "$target" "${executions:-0}" "$result"
  [ "$result" = passed ]
}

passed=0
failed=0
running=0
results=$run_dir/results
: >"$results"
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  (if fuzz_one "$target"; then echo pass >>"$results"; else echo fail >>"$results"; fi) &
  running=$((running + 1))
done
wait
passed=$(grep -c '^pass$' "$results")
failed=$(grep -c '^fail$' "$results")
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
