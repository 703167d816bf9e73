#!/usr/bin/env bash
# Runs bench_k8s_exec. It starts the fake API server program of the same
# build folder (built first when it is missing) and kubectl from the machine.
set -euo pipefail
prog=$1
build=$(cd "$(dirname "$prog")/.." && pwd)
[ -x "$build/fake-apiserver" ] || cmake --build "$build" --target fake-apiserver -j3
command -v kubectl >/dev/null || { echo "k8s_exec: kubectl is missing" >&2; exit 1; }
exec "$prog"
