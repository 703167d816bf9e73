#!/usr/bin/env bash
# Runs bench_resource_list against the build's fake-apiserver (or $FAKE_APISERVER).
set -euo pipefail
prog=$1
shift
fake="$(dirname "$(dirname "$prog")")/fake-apiserver"
if [ -z "${FAKE_APISERVER:-}" ] && [ -x "$fake" ]; then export FAKE_APISERVER="$fake"; fi
exec "$prog" "$@"
