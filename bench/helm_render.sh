#!/usr/bin/env bash
# Runs bench_helm_render beside the real helm CLI: builds helm into the test
# cache when missing (a no-op once cached). Without a go command it says so
# and does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
helm_out=$(bash "$here/../tests/support/helm/build.sh")
if grep -q "SKIPPED" <<<"$helm_out"; then
  echo "helm_render: SKIPPED: $helm_out"
  exit 0
fi
helm=$(sed -n 's/^HELM=//p' <<<"$helm_out" | tail -n 1)
[[ -x "$helm" ]] || { echo "helm_render: no helm binary: $helm_out" >&2; exit 1; }
"$prog" "$helm" "$here/.."
