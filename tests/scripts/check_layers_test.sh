#!/usr/bin/env bash
# scripts/check-layers.sh passes the tree as it is and fails, naming the
# line, on each kind of include against the parts' direction planted in a copy.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$repo/scripts/check-layers.sh" "$repo" >/dev/null

plant() { # file line expected-words
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp -r "$repo/libquarn" "$work/tree/"
  printf '%s\n' "$2" >>"$work/tree/libquarn/$1"
  if out=$(bash "$repo/scripts/check-layers.sh" "$work/tree" 2>&1); then
    echo "FAIL: '$2' in $1 was not caught" >&2
    exit 1
  fi
  if ! grep -qF "$3" <<<"$out"; then
    echo "FAIL: '$2' in $1: expected '$3' in: $out" >&2
    exit 1
  fi
}

plant download/ranges.cpp '#include "libquarn/share/http.h"' "download/ may not include share/"
plant share/http.cpp '#include "libquarn/download/ranges.h"' "share/ may not include download/"
plant base/url.cpp '#include "libquarn/metalink/digest.h"' "base/ may not include metalink/"
plant metalink/digest.cpp '#include "libquarn/tracker/key.h"' "metalink/ may not include tracker/"
plant tracker/key.cpp '#include "libquarn/engine.h"' "may not include the C boundary"
plant download/ranges.h '#include <quarn/quarn.h>' "includes the public header"
plant share/policy.cpp '#include "../download/ranges.h"' "relative include"
plant base/paths.cpp 'const char* home = std::getenv("HOME");' "libquarn/settings.cpp only"
echo "check_layers_test: 8 planted includes caught, the tree clean"
