#!/usr/bin/env bash
# Runs bench_argo_topology against the real kube-apiserver: builds it and
# etcd when missing (tests/support/real-apiserver/build.sh, a no-op once
# cached), starts both on loopback with start.sh, runs the benchmark with
# the admin kubeconfig beside kubectl, and stops them. Without a go command
# it says so and does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/support/real-apiserver/serve.sh"
command -v kubectl >/dev/null || { echo "argo_topology: kubectl is missing: no anchor to compare with"; exit 1; }
real_apiserver_up argo_topology "no real API server to read from"
"$prog" "$kubeconfig"
