#!/usr/bin/env bash
# Runs bench_yaml_create: our YAML create route beside kubectl create -f on
# the build's fake-apiserver. kubectl and curl are needed (skipped without).
set -euo pipefail
prog=$1
build=$(dirname "$(dirname "$prog")")
[ -x "$build/fake-apiserver" ] || cmake --build "$build" --target fake-apiserver -j3
export FAKE_APISERVER="${FAKE_APISERVER:-$build/fake-apiserver}"
exec "$prog"
