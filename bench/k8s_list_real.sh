#!/usr/bin/env bash
# Runs bench_k8s_list_real against the real kube-apiserver: builds it and
# etcd when missing (tests/support/real-apiserver/build.sh, a no-op once
# cached), starts both on loopback with start.sh, runs the benchmark with
# the admin kubeconfig, and stops them. Without a go command it says so and
# does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/support/real-apiserver/serve.sh"
command -v curl >/dev/null || { echo "k8s_list_real: curl is missing"; exit 1; }
command -v kubectl >/dev/null || echo "k8s_list_real: kubectl not found; its figures are skipped"
real_apiserver_up k8s_list_real "no real API server to list from"
"$prog" "$kubeconfig"
