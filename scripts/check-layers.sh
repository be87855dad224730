#!/usr/bin/env bash
# The engine's parts depend downwards only. Each folder of libquarn/ may
# include its own headers and those of the folders listed for it; only the
# C boundary on top includes the public header. The build enforces the same
# edges (each part sees only its own include view); this check names the
# offending line, and also catches what the build cannot: "../" paths.
#   scripts/check-layers.sh [ROOT]   (default: the repository's root)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# folder -> the folders it may include besides itself
declare -A may=(
  [base]=""
  [metalink]="base"
  [tracker]="base metalink"
  [download]="base metalink"
  [share]="base metalink"
)

bad=0
for part in "${!may[@]}"; do
  [ -d "libquarn/$part" ] || continue
  allowed=" $part ${may[$part]} "
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    if [[ $text =~ \#[[:space:]]*include[[:space:]]*[\"\<]quarn/quarn\.h ]]; then
      echo "$file:$line: $part/ includes the public header; take the value from libquarn/base/contract.h" >&2
      bad=1
    elif [[ $text =~ \#[[:space:]]*include[[:space:]]*\"[^\"]*\.\./ ]]; then
      echo "$file:$line: a relative include leaves the part's view" >&2
      bad=1
    elif [[ $text =~ \#[[:space:]]*include[[:space:]]*[\"\<]libquarn/([a-z_]+)/ ]]; then
      target=${BASH_REMATCH[1]}
      if [[ $allowed != *" $target "* ]]; then
        echo "$file:$line: $part/ may not include $target/ (it may use:${may[$part]:- nothing but itself})" >&2
        bad=1
      fi
    elif [[ $text =~ \#[[:space:]]*include[[:space:]]*[\"\<]libquarn/[a-z_]+\.h ]]; then
      echo "$file:$line: $part/ may not include the C boundary above it" >&2
      bad=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' "libquarn/$part" || true)
done

# Settings are read in one place, once per start and registration.
while IFS= read -r hit; do
  echo "$hit: the environment is read in libquarn/settings.cpp only" >&2
  bad=1
done < <(grep -rnE '\b(secure_)?getenv[[:space:]]*\(' libquarn --include='*.cpp' --include='*.h' |
         grep -v '^libquarn/settings\.cpp:' || true)

if [ "$bad" -ne 0 ]; then
  echo "check-layers: includes against the parts' direction (libquarn/README.md)" >&2
  exit 1
fi
echo "check-layers: every include goes downwards"
