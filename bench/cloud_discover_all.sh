#!/usr/bin/env bash
# Runs bench_cloud_discover_all. Its peers are moto and the fake ARM in the
# python3 on PATH; without moto the benchmark is skipped.
set -euo pipefail
prog=$1
if ! python3 -c 'import moto' 2>/dev/null; then
  echo "cloud_discover_all: moto not found; skipped"
  exit 0
fi
exec "$prog"
