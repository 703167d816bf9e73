#!/usr/bin/env bash
# Runs bench_cluster_access. kubectl (the reference of the cluster list) and
# the build's fake-apiserver (the peers of the batch status) are optional:
# their figures are skipped without them.
set -euo pipefail
prog=$1
command -v kubectl >/dev/null || echo "cluster_access: kubectl not found; its figure is skipped"
fake="$(dirname "$(dirname "$prog")")/fake-apiserver"
if [ -z "${FAKE_APISERVER:-}" ] && [ -x "$fake" ]; then export FAKE_APISERVER="$fake"; fi
exec "$prog"
