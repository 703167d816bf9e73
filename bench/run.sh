#!/usr/bin/env bash
# Runs every benchmark program of a build folder. Each bench/<name>.sh, when
# present, runs instead of the plain program (it installs what its reference
# needs first).
set -uo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for prog in "$build"/bench/bench_*; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog"); name=${name#bench_}
  echo "=== $name"
  if [ -f "$here/$name.sh" ]; then
    bash "$here/$name.sh" "$prog" || status=1
  else
    "$prog" || status=1
  fi
done
exit $status
