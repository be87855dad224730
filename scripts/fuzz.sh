#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target of the engine's parsers
# for a bounded time, one after another, each on a scratch copy of its seed
# corpus (tests/fuzz/corpus/NAME) with its dictionary (tests/fuzz/dict/NAME.dict).
#   scripts/fuzz.sh          20 s each (CI, scripts/test.sh: about 4 minutes on
#                            2 cores with a cold build)
#   scripts/fuzz.sh 600      ten minutes each
# An input that crashes a target, leaks, breaks an invariant or times out is
# kept in build/fuzz/artifacts/ and fails the run. At the end: executions per
# second and coverage (libFuzzer's cov:) per target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]" >&2
  exit 2
fi

echo "=== fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

build=build/fuzz
artifacts=$PWD/$build/artifacts
mkdir -p "$artifacts"
mapfile -t targets <"$build/fuzzers/targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets in $build/fuzzers/targets.txt" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarn-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Sanitizer reports end the run at the first fault: libFuzzer then keeps the input.
# Options already in the environment come last, so they win.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=()
rows=()
for name in "${targets[@]}"; do
  corpus=$scratch/$name
  cp -r "tests/fuzz/corpus/$name" "$corpus"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/$name-")
  [ -f "tests/fuzz/dict/$name.dict" ] && options+=(-dict="tests/fuzz/dict/$name.dict")
  log=$scratch/$name.log
  echo "=== fuzz: $name for ${seconds}s"
  status=0
  "$build/fuzzers/${name}_fuzz" "${options[@]}" "$corpus" >"$log" 2>&1 || status=$?
  # The last status line ("#N ... cov: X ... exec/s: Y") and the final stats.
  # A run that failed early may have neither.
  cov=$(sed -nE 's/^#[0-9]+.*cov: ([0-9]+).*/\1/p' "$log" | tail -n 1)
  execs=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  result=ok
  if [ "$status" -ne 0 ]; then
    result=FAILED
    failed+=("$name")
    echo "fuzz.sh: $name failed (exit $status); the end of its log:" >&2
    grep -E 'ERROR|invariant broken|runtime error|SUMMARY|Test unit written|timeout|out-of-memory' \
      "$log" | head -n 20 >&2 || true
    artifact=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$log" | tail -n 1)
    echo "fuzz.sh: $name: input kept in ${artifact:-(none written; see the log above)}" >&2
    echo "fuzz.sh: reproduce with: $build/fuzzers/${name}_fuzz ${artifact:-INPUT}" >&2
  fi
  rows+=("$(printf '%-16s %10s %12s %8s  %s' "$name" "${execs:--}" "${runs:--}" "${cov:--}" "$result")")
done

echo
printf '%-16s %10s %12s %8s  %s\n' target exec/s runs cov result
printf '%s\n' "${rows[@]}"

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]} (inputs in $artifacts/)" >&2
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, no findings"
