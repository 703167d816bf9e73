#!/usr/bin/env bash
# Runs bench_k8s_list: our client against kubectl and the curl + parse floor.
# kubectl is optional (its figures are left out without it); curl is needed.
set -euo pipefail
prog=$1
command -v curl >/dev/null || { echo "k8s_list: curl is missing"; exit 1; }
command -v kubectl >/dev/null || echo "k8s_list: kubectl not found; its figures are skipped"
exec "$prog"
