#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, then builds
# and runs every suite in the default build, and again under AddressSanitizer
# (+UBSan) and ThreadSanitizer; then a short run of every fuzz target of
# the engine's parsers (scripts/fuzz.sh, the fuzz preset).
#   scripts/test.sh              all four presets
#   scripts/test.sh default      only the named presets
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan fuzz)

jobs=$(nproc)
failed=()
# Each phase's time and each build's size, so the README's figures can be
# kept true from any run.
phase() { # name start
  echo "=== $1: $(($(date +%s) - $2)) s"
}
for preset in "${presets[@]}"; do
  start=$(date +%s)
  if [ "$preset" = fuzz ]; then
    # Its own build, and fuzz targets in place of ctest.
    if ! bash scripts/fuzz.sh; then
      failed+=("$preset")
    fi
    phase "fuzz: build and runs" "$start"
    continue
  fi
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  phase "${preset}: build" "$start"
  if [ "$preset" = default ] && ! bash scripts/check-style.sh build/default; then
    failed+=("style")
  fi
  echo "=== ${preset}: tests"
  start=$(date +%s)
  if ! ctest --preset "$preset" -j "$jobs"; then
    failed+=("$preset")
  fi
  phase "${preset}: tests" "$start"
  echo "=== ${preset}: $(du -sh "build/$preset" | cut -f1) on disk"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "test.sh: failures in: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all suites passed in: ${presets[*]}"
