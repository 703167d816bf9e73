#!/usr/bin/env bash
# Runs bench_vcluster_tunnel. It starts the fake API server program of the
# same build folder (twice), so that one is built first when it is missing.
set -euo pipefail
prog=$1
build=$(cd "$(dirname "$prog")/.." && pwd)
[ -x "$build/fake-apiserver" ] || cmake --build "$build" --target fake-apiserver -j3
exec "$prog"
