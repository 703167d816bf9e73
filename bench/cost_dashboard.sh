#!/usr/bin/env bash
# Runs bench_cost_dashboard: the cost dashboard against kubectl and the
# curl + parse floor; both are needed.
set -euo pipefail
prog=$1
command -v curl >/dev/null || { echo "cost_dashboard: curl is missing"; exit 1; }
command -v kubectl >/dev/null || { echo "cost_dashboard: kubectl is missing"; exit 1; }
exec "$prog"
